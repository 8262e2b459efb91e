#pragma once
// A small, redacted account of how the router looked at one moment: a classification, the
// build's identity, the polled status and health, the codes and stages involved, and the router
// process the manager recorded. Every text taken from another process passes redaction.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/json_record.h"
#include "contract/manager_diagnostics.h"
#include "desktop/client/records.h"

namespace quorlane::desktop {

inline constexpr std::int64_t kHealthStaleAfterMs = 30'000;
inline constexpr std::size_t kLastErrorBytes = 512;
inline constexpr std::size_t kSummaryBytes = 16'384;

struct DiagnosticSnapshot {
  std::uint32_t schema_version = 1;
  std::string captured_at;
  std::string classification;
  std::string desktop;
  std::string manager;
  std::string management_protocol;
  std::string deployment_id;
  std::string target;
  std::optional<std::string> router_state;
  std::optional<std::string> owner;
  std::optional<std::string> listen_addr;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> health_status;
  std::optional<std::string> health_checked_at;
  bool health_stale = true;
  std::optional<std::string> status_error_code;
  std::optional<std::string> status_error_stage;
  std::optional<std::string> health_error_code;
  std::optional<std::string> manager_stage;
  std::optional<std::string> manager_code;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> os_error;
  std::optional<std::string> listen_refusal;
  std::optional<std::string> recorded_state;
  std::optional<std::uint32_t> recorded_pid;
  std::optional<std::string> recorded_started_at;
  std::optional<std::string> recorded_executable;

  static const json::Schema<DiagnosticSnapshot>& json_schema();
  friend bool operator==(const DiagnosticSnapshot&, const DiagnosticSnapshot&) = default;

  // "key=value" lines in field order; empty and absent texts left out; cut at 16 KiB.
  std::string summary() const;
  // Pretty-printed JSON, two-space indentation, no final line feed.
  std::string to_pretty_json() const;
  // Replaces `path` through ".last-diagnostics-<uuid>.tmp" (0600), creating the directory.
  fs::Result<void> write_atomic(const std::filesystem::path& path,
                                fs::Os& os) const;
  // Nothing when the file is missing, unreadable or does not parse.
  static std::optional<DiagnosticSnapshot> load(const std::filesystem::path& path, fs::Os& os);
};

namespace diagnostic_snapshot {

// The value after "name=" of the first white-space separated token that has one.
std::optional<std::string_view> token_value(std::string_view text, std::string_view name);

DiagnosticSnapshot from_poll(const PollSnapshot& poll,
                             const std::optional<contract::manager_diagnostics::ManagerDiagnostic>& last_failure,
                             std::chrono::system_clock::time_point now);

}  // namespace diagnostic_snapshot
}  // namespace quorlane::desktop
