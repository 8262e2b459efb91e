#pragma once
// Where the desktop keeps its files. Resolved once per launch from the environment; nothing
// here creates, checks or opens a file.
//
//   data directory   QUORLANE_DESKTOP_DATA_DIR, else $XDG_DATA_HOME/com.halverine.quorlane
//                    (an absolute XDG_DATA_HOME only), else $HOME/.local/share/com.halverine.quorlane
//   configuration    $XDG_CONFIG_HOME (absolute), else $HOME/.config
//
// A data directory or HOME that is empty, relative or has white space at either end is refused
// with INVALID_PATH "user data directory is unavailable": used verbatim it would put files
// relative to the working directory, or in another directory than the manager's.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "desktop/client/records.h"

namespace quorlane::desktop::paths {

inline constexpr std::string_view kDataDirVariable = "QUORLANE_DESKTOP_DATA_DIR";
inline constexpr std::string_view kDataDirName = "com.halverine.quorlane";
inline constexpr std::string_view kConfigDirName = "com.quorlane.desktop";
inline constexpr std::string_view kLogDirName = "quorlane-logs";

// Reads one environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
Environment process_environment();

std::expected<DesktopPaths, contract::CommandError> resolve(const Environment& env);
inline std::expected<DesktopPaths, contract::CommandError> resolve() {
  return resolve(process_environment());
}

// The per-user configuration directory: $XDG_CONFIG_HOME (absolute), else $HOME/.config.
// Fails like `resolve` when HOME is needed and refused.
std::expected<std::filesystem::path, contract::CommandError> config_home(const Environment& env);

// The application's configuration directory, a sibling of the data directory's tree.
std::expected<std::filesystem::path, contract::CommandError> app_config_dir(const Environment& env);

std::string desktop_state_path(std::string_view data_dir);
std::string last_diagnostics_path(std::string_view data_dir);

// The path as text, with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quorlane::desktop::paths
