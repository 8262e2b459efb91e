#pragma once
// Launch at login: on by default from the first launch, after which a marker file remembers
// that the default was applied and only the user changes the setting. The registration itself
// is the backend's (an XDG autostart entry on Linux).

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/fs.h"
#include "contract/error.h"

namespace quorlane::desktop {

// Launch at login behind an interface: the XDG autostart entry in production, fakes in tests.
class AutostartBackend {
 public:
  virtual ~AutostartBackend() = default;
  virtual fs::Result<bool> is_enabled() = 0;
  // Writes the registration atomically over any earlier one, so a failure leaves the old one.
  virtual fs::Result<void> enable() = 0;
  // Removes the registration; none is not an error.
  virtual fs::Result<void> disable() = 0;
};

}  // namespace quorlane::desktop

namespace quorlane::desktop::autostart {

inline constexpr std::string_view kMarkerName = "autostart-initialized";

// The message of the failure met by the start-up set-up, until a successful change clears it.
class InitializationDiagnostic {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> message);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> message_;
};

struct AutostartState {
  bool enabled = false;
  std::optional<std::string> diagnostic;
};

// The application configuration directory (a failure to resolve it, as its message) joined with
// "autostart-initialized".
using MarkerPath = std::expected<std::filesystem::path, std::string>;
MarkerPath marker_path(const std::expected<std::filesystem::path, contract::CommandError>& config_dir);

// Creates the marker ("1\n", 0666 less the umask) unless it exists; the directory is created
// with 0777 less the umask.
std::expected<void, std::string> write_marker(const std::filesystem::path& marker, fs::Os& os);

// The start-up set-up: first launch turns launch at login on and writes the marker; later
// launches refresh an entry that is on. Returns the diagnostic; never fails the launch.
std::optional<std::string> initialize_default(const MarkerPath& marker,
                                              AutostartBackend& backend, fs::Os& os);

std::expected<AutostartState, std::string> autostart_get(AutostartBackend& backend,
                                                         const InitializationDiagnostic& diagnostic);

std::expected<bool, std::string> autostart_set_immediate(AutostartBackend& backend,
                                                         InitializationDiagnostic& diagnostic,
                                                         const MarkerPath& marker, bool enabled,
                                                         fs::Os& os);

// Turns launch at login off and checks it is off; the caller then asks the application to quit.
std::expected<void, std::string> prepare_for_uninstall(AutostartBackend& backend);

}  // namespace quorlane::desktop::autostart
