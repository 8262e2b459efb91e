#pragma once
// The support bundle: a ZIP archive of the current diagnostic snapshot and the log directory,
// redacted, written where the user chooses. Key material, credentials and identity state are
// kept out by name and by location; links, foreign and non-UTF-8 files are passed over.
//
// Size bounds: a file over 8 MiB is packed as its last 8 MiB from a line start, after a
// "[truncated]" line (the application's own app.log files are never cut); packing stops at
// 64 MiB in total, taking the newest files first.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "contract/error.h"
#include "desktop/state/diagnostic_snapshot.h"
#include "desktop/state/save_dialog.h"

namespace quorlane::desktop::support_bundle {

inline constexpr std::size_t kFileLimit = std::size_t{8} << 20;
inline constexpr std::size_t kTotalLimit = std::size_t{64} << 20;
inline constexpr std::string_view kTruncatedLine = "[truncated]\n";

struct Options {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  fs::Os* os = &fs::Os::system();
};

// Asks for the destination and writes the archive there atomically (0600). DIALOG_CANCELLED,
// INVALID_PATH for an empty path, EXPORT_FAILED for every failure after the dialog.
std::expected<std::filesystem::path, contract::CommandError> export_support_bundle(
    const DiagnosticSnapshot& snapshot, const std::filesystem::path& log_directory,
    desktop::SaveDialog& dialog, const Options& options = {});

// The archive's bytes: "last-diagnostics.json", then "quorlane-logs/<name>" for each packed file.
std::expected<std::string, std::string> build_archive(const DiagnosticSnapshot& snapshot,
                                                      const std::filesystem::path& log_directory,
                                                      fs::Os& os);

// "halverine-router-diagnostics-YYYYMMDD-HHMMSS.zip" in local time.
std::string default_file_name(std::chrono::system_clock::time_point now);

// Whether a name relative to the log directory is left out of the bundle.
bool skip_packaged_log_name(std::string_view name);

}  // namespace quorlane::desktop::support_bundle
