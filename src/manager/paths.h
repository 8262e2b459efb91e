#pragma once
// The manager's files, resolved once: those of a router started from a command line, which it
// only reads, and the desktop's own.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::manager {

// The environment values the paths depend on; `from_process` reads them.
struct PathEnvironment {
  std::optional<std::string> home;            // HOME, else the password database
  std::optional<std::string> xdg_state_home;  // unset when not valid UTF-8
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> log_path;        // QUORLANE_LOG_PATH

  static PathEnvironment from_process();
};

struct Paths {
  std::filesystem::path cli_state_dir;
  std::filesystem::path cli_state_file;
  std::filesystem::path cli_log;
  std::filesystem::path desktop_dir;
  std::filesystem::path desktop_state_file;
  std::filesystem::path desktop_log;
  std::filesystem::path owner_lock;

  // `desktop_dir` is the caller's directory (raw bytes; invalid UTF-8 becomes U+FFFD), trimmed;
  // when that is empty, the Linux default: $XDG_DATA_HOME (absolute) or ~/.local/share, joined
  // with "com.halverine.quorlane". Fails with "resolve user home directory" without a home.
  static std::expected<Paths, std::string> resolve_for_desktop_dir(std::string_view desktop_dir);
  static std::expected<Paths, std::string> resolve_for_desktop_dir(std::string_view desktop_dir,
                                                                   const PathEnvironment& env);

  // The desktop state file, then the command-line state file.
  std::vector<std::filesystem::path> state_files() const;
};

namespace paths {
inline constexpr std::string_view kDesktopDirName = "com.halverine.quorlane";
// The text without Unicode white space at its ends; nothing when that is empty.
std::optional<std::string> nonempty(std::string text);
}  // namespace paths

}  // namespace quorlane::manager
