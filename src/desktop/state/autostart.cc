/*
 * Applies the launch-at-login default once, then reads, changes and verifies the setting through
 * an AutostartBackend. The marker file decides which path a start-up takes: without it,
 * initialize_default() turns the entry on and then writes the marker; with it, an entry that is
 * off stays off. autostart_set_immediate() writes the same marker after a user's change, so a
 * later launch does not apply the default over that choice. Failures come back as fixed message
 * texts, and the get and set commands also log a code for each.
 */
#include "desktop/state/autostart.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "desktop/state/app_log.h"

namespace quorlane::desktop::autostart {

namespace {

constexpr std::string_view kReadFailed = "could not read current-user autostart state";
constexpr std::string_view kEnableFailed = "could not enable current-user autostart";
constexpr std::string_view kDisableFailed = "could not disable current-user autostart";
constexpr std::string_view kVerifyFailed = "could not verify current-user autostart state";
constexpr std::string_view kUnchanged = "current-user autostart state did not change";
constexpr std::string_view kRefreshFailed = "could not refresh current-user autostart";

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// The commands' own "command.failed" record.
std::unexpected<std::string> fail_logged(std::string_view code, std::string_view message) {
  // The record carries only the code and stage; the message text goes to the caller alone, since
  // the log takes closed vocabularies and not free text.
  app_log::record({.level = "error",
                   .event = "command.failed",
                   .component = "settings",
                   .outcome = "failure",
                   .code = code,
                   .stage = "autostart"});
  return fail(message);
}

// lstat() does not follow links, so a dangling symbolic link counts as a marker. That agrees with
// write_marker(), where O_EXCL also reports such a link as existing.
bool marker_exists(const std::filesystem::path& marker) {
  struct stat meta{};
  return ::lstat(marker.c_str(), &meta) == 0;
}

}  // namespace

// Returns a copy made under the lock, so the caller can use it while another thread calls set().
std::optional<std::string> InitializationDiagnostic::get() const {
  std::lock_guard lock(lock_);
  return message_;
}

void InitializationDiagnostic::set(std::optional<std::string> message) {
  std::lock_guard lock(lock_);
  message_ = std::move(message);
}

MarkerPath marker_path(const std::expected<std::filesystem::path, contract::CommandError>& config_dir) {
  if (!config_dir) return std::unexpected("could not resolve the application configuration directory");
  return *config_dir / kMarkerName;
}

std::expected<void, std::string> write_marker(const std::filesystem::path& marker, fs::Os& os) {
  const std::filesystem::path parent = marker.parent_path();
  // Both parts are needed: a bare "autostart-initialized" has no parent to create, and "dir/"
  // names no file.
  if (parent.empty() || !marker.has_filename()) return fail("invalid autostart marker path");
  if (!fs::create_directories(parent, 0777, os)) {
    return fail("could not create the application configuration directory");
  }
  auto file = fs::open(marker, O_WRONLY | O_CREAT | O_EXCL, 0666, os);
  if (!file) {
    // An existing marker is success and keeps its content, so repeated calls are harmless, and of
    // two callers racing here the loser succeeds too.
    if (file.error().code == EEXIST) return {};
    return fail("could not persist autostart initialization");
  }
  constexpr std::string_view content = "1\n";
  // A short write counts as a failure, and close() is checked because some file systems report a
  // write error only then.
  if (::write(file->get(), content.data(), content.size()) !=
          static_cast<ssize_t>(content.size()) ||
      file->close() != 0) {
    return fail("could not persist autostart initialization");
  }
  return {};
}

std::optional<std::string> initialize_default(const MarkerPath& marker,
                                              AutostartBackend& backend, fs::Os& os) {
  if (!marker) return marker.error();
  auto on = backend.is_enabled();
  if (!on) return std::string(kReadFailed);
  if (!marker_exists(*marker)) {
    // The marker is written only after the entry is on. If enable() fails, no marker is left and
    // the next launch tries again; if only the marker fails, the next launch finds the entry on
    // and just retries the marker.
    if (!*on && !backend.enable()) return std::string(kEnableFailed);
    if (auto written = write_marker(*marker, os); !written) return written.error();
    return std::nullopt;
  }
  if (!*on) return std::nullopt;  // the user turned it off
  // Rewriting the entry in place keeps it on should the write fail, and points it at the
  // binary that runs now.
  if (!backend.enable()) return std::string(kRefreshFailed);
  return std::nullopt;
}

std::expected<AutostartState, std::string> autostart_get(AutostartBackend& backend,
                                                         const InitializationDiagnostic& diagnostic) {
  auto on = backend.is_enabled();
  if (!on) return fail_logged("AUTOSTART_READ_FAILED", kReadFailed);
  return AutostartState{*on, diagnostic.get()};
}

std::expected<bool, std::string> autostart_set_immediate(AutostartBackend& backend,
                                                         InitializationDiagnostic& diagnostic,
                                                         const MarkerPath& marker, bool enabled,
                                                         fs::Os& os) {
  if (enabled ? !backend.enable() : !backend.disable()) {
    return enabled ? fail_logged("AUTOSTART_ENABLE_FAILED", kEnableFailed)
                   : fail_logged("AUTOSTART_DISABLE_FAILED", kDisableFailed);
  }
  // The state is read back rather than assumed, so a backend that reports success without effect
  // ends in AUTOSTART_UNCHANGED.
  auto on = backend.is_enabled();
  if (!on) return fail_logged("AUTOSTART_VERIFY_FAILED", kVerifyFailed);
  if (*on != enabled) return fail_logged("AUTOSTART_UNCHANGED", kUnchanged);
  app_log::record({.level = "info",
                   .event = "settings.changed",
                   .component = "settings",
                   .outcome = "success",
                   .stage = "autostart",
                   .detail = {{"enabled", *on ? "true" : "false"}}});
  // Written for a change in either direction. Had start-up never managed to write it, turning the
  // setting off without a marker would let the next launch turn it on again. The result is ignored
  // because the change itself is already verified.
  if (marker) (void)write_marker(*marker, os);
  diagnostic.set(std::nullopt);
  return *on;
}

// Leaves the marker alone, so if one exists a later launch finds the entry off and does not enable
// it again. Failures are returned but not logged here.
std::expected<void, std::string> prepare_for_uninstall(AutostartBackend& backend) {
  if (!backend.disable()) return fail(kDisableFailed);
  auto on = backend.is_enabled();
  if (!on) return fail(kVerifyFailed);
  if (*on) return fail("current-user autostart remains enabled");
  return {};
}

}  // namespace quorlane::desktop::autostart
