/*
 * Works out where the desktop and the command line keep their state, log and lock files. The
 * environment is first captured in a PathEnvironment, and resolve_for_desktop_dir then derives
 * each path from that value, so callers can pass their own environment. Only a missing home
 * directory makes it fail; other gaps have a fallback.
 */
#include "manager/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/utf8.h"
#include "contract/cli_state.h"

namespace quorlane::manager {
namespace {

// A variable that is unset or not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::valid(value)) return std::nullopt;
  return std::string(value);
}

// The strings in entry point into buffer, so the directory is copied out before returning. sysconf
// may give -1 for no fixed limit, and 16384 bytes are used then.
std::optional<std::string> password_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

PathEnvironment PathEnvironment::from_process() {
  PathEnvironment env;
  // An empty HOME counts as unset and falls back to the password database. Unlike the variables
  // below, HOME is taken without a UTF-8 check.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    env.home = std::string(home);
  } else {
    env.home = password_home();
  }
  env.xdg_state_home = env_text("XDG_STATE_HOME");
  env.xdg_data_home = env_text("XDG_DATA_HOME");
  env.log_path = env_text("QUORLANE_LOG_PATH");
  return env;
}

std::expected<Paths, std::string> Paths::resolve_for_desktop_dir(std::string_view desktop_dir) {
  return resolve_for_desktop_dir(desktop_dir, PathEnvironment::from_process());
}

std::expected<Paths, std::string> Paths::resolve_for_desktop_dir(std::string_view desktop_dir,
                                                                 const PathEnvironment& env) {
  if (!env.home || env.home->empty()) return std::unexpected(std::string("resolve user home directory"));
  const std::filesystem::path home(*env.home);

  Paths p;
  std::optional<std::string_view> xdg_state;
  if (env.xdg_state_home) xdg_state = *env.xdg_state_home;
  p.cli_state_dir = contract::cli_state::default_directory(home, xdg_state);
  p.cli_state_file = p.cli_state_dir / contract::cli_state::kRecordFileName;
  if (auto log = paths::nonempty(env.log_path.value_or(""))) {
    p.cli_log = *log;
  } else {
    p.cli_log = p.cli_state_dir / "quorlane.log";
  }

  if (auto dir = paths::nonempty(utf8::lossy(desktop_dir))) {
    p.desktop_dir = *dir;
  } else {
    // Only an absolute XDG_DATA_HOME is used: "/data" is taken as it is, while "data" or an empty
    // value gives ~/.local/share.
    std::filesystem::path data = env.xdg_data_home && env.xdg_data_home->starts_with('/')
                                     ? std::filesystem::path(*env.xdg_data_home)
                                     : home / ".local" / "share";
    p.desktop_dir = data / paths::kDesktopDirName;
  }
  p.desktop_state_file = p.desktop_dir / "desktop-state.json";
  p.desktop_log = p.desktop_dir / "quorlane.log";
  p.owner_lock = p.desktop_dir / "desktop-owner.lock";
  return p;
}

std::vector<std::filesystem::path> Paths::state_files() const {
  return {desktop_state_file, cli_state_file};
}

namespace paths {

// Returns the trimmed text, not the original: " /tmp/a " gives "/tmp/a", and blanks alone give
// nothing, which sends callers to their default.
std::optional<std::string> nonempty(std::string text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace paths

}  // namespace quorlane::manager
