/*
 * Finds the desktop's data and configuration directories through a lookup function passed in by
 * the caller, so the same rules run on the real environment or any other source. Each lookup tries
 * its variables in a fixed order and stops at the first usable one. HOME comes last, and a refusal
 * there is handed up unchanged through every caller.
 */
#include "desktop/state/paths.h"

#include <cstdlib>

#include "common/utf8.h"

namespace quorlane::desktop::paths {

namespace {

namespace stdfs = std::filesystem;

contract::CommandError unavailable() {
  return contract::CommandError("INVALID_PATH", "user data directory is unavailable");
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Absolute, and no white space at either end (ASCII, or any Unicode white space).
bool usable(std::string_view value) {
  // The leading slash already rules out white space at the front, so only the back needs the ASCII
  // check below.
  if (value.empty() || value.front() != '/') return false;
  if (is_space(static_cast<unsigned char>(value.back()))) return false;
  return utf8::trim_white_space(value).size() == value.size();
}

// An XDG base directory counts only when it is usable; otherwise the default applies.
std::optional<stdfs::path> xdg(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (value && usable(*value)) return stdfs::path(*value);
  return std::nullopt;
}

std::expected<stdfs::path, contract::CommandError> home(const Environment& env) {
  auto value = env("HOME");
  if (!value || !usable(*value)) return std::unexpected(unavailable());
  return stdfs::path(*value);
}

std::expected<stdfs::path, contract::CommandError> data_dir(const Environment& env) {
  // Unlike the XDG variables, an override that is set but unusable is an error and not a reason to
  // try the next source: set to an empty string it fails even when HOME is good.
  if (auto value = env(kDataDirVariable)) {
    if (!usable(*value)) return std::unexpected(unavailable());
    return stdfs::path(*value);
  }
  // HOME is read only after this fails, so a missing HOME does no harm while XDG_DATA_HOME is
  // usable.
  if (auto base = xdg(env, "XDG_DATA_HOME")) return *base / kDataDirName;
  auto h = home(env);
  if (!h) return std::unexpected(h.error());
  return *h / ".local" / "share" / kDataDirName;
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // The name is copied because a string_view need not end in a null byte, which getenv requires.
    // A variable set to nothing yields an empty string, not nullopt, and data_dir treats the two
    // differently.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string path_text(const stdfs::path& path) { return utf8::lossy(path.native()); }

std::expected<DesktopPaths, contract::CommandError> resolve(const Environment& env) {
  auto dir = data_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return DesktopPaths{path_text(*dir), path_text(*dir / kLogDirName),
                      path_text(*dir / "credentials.json"), true};
}

std::expected<stdfs::path, contract::CommandError> config_home(const Environment& env) {
  // The data directory override plays no part here, so setting it leaves the configuration where
  // it was.
  if (auto base = xdg(env, "XDG_CONFIG_HOME")) return *base;
  auto h = home(env);
  if (!h) return std::unexpected(h.error());
  return *h / ".config";
}

std::expected<stdfs::path, contract::CommandError> app_config_dir(const Environment& env) {
  auto base = config_home(env);
  if (!base) return std::unexpected(base.error());
  return *base / kConfigDirName;
}

std::string desktop_state_path(std::string_view data_dir) {
  return path_text(stdfs::path(data_dir) / "desktop-state.json");
}

std::string last_diagnostics_path(std::string_view data_dir) {
  return path_text(stdfs::path(data_dir) / "last-diagnostics.json");
}

}  // namespace quorlane::desktop::paths
