#pragma once
// Launch at login for the current user, as an XDG autostart entry: a desktop entry named
// "com.halverine.quorlane.desktop.desktop" in $XDG_CONFIG_HOME/autostart. The session starts
// every such entry at login unless it says Hidden=true or X-GNOME-Autostart-enabled=false,
// which is how settings tools turn one off.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace quorlane::platform {

// Launch at login behind an interface: one production implementation, fakes in tests.
class AutostartBackend {
 public:
  virtual ~AutostartBackend() = default;
  virtual fs::Result<bool> is_enabled() = 0;
  // Writes the registration atomically over any earlier one, so a failure leaves the old one.
  virtual fs::Result<void> enable() = 0;
  // Removes the registration; none is not an error.
  virtual fs::Result<void> disable() = 0;
};

inline constexpr std::string_view kAutostartEntryName = "com.halverine.quorlane.desktop.desktop";
inline constexpr std::string_view kAutostartAppName = "HalverineRouter";

class XdgAutostart final : public AutostartBackend {
 public:
  // `directory` is $XDG_CONFIG_HOME/autostart; `executable` the absolute path Exec runs.
  XdgAutostart(std::filesystem::path directory, std::string executable,
               fs::Os& os = fs::Os::system());

  fs::Result<bool> is_enabled() override;
  fs::Result<void> enable() override;
  fs::Result<void> disable() override;

  std::filesystem::path entry_path() const { return directory_ / kAutostartEntryName; }

 private:
  std::filesystem::path directory_;
  std::string executable_;
  fs::Os* os_;
};

// The entry's text: Type=Application, Name and Exec (the executable quoted and escaped by the
// Desktop Entry rules, no arguments).
std::string autostart_entry(std::string_view executable);

// The Exec value that runs `program` with no arguments: the path quoted and escaped by the
// Desktop Entry rules, behind `env` when it holds a '%'.
std::string desktop_exec_value(std::string_view program);

// Whether an entry's text leaves it on: false for Hidden=true or X-GNOME-Autostart-enabled=false
// in its [Desktop Entry] group.
bool autostart_entry_enabled(std::string_view text);

// The file this process runs, from /proc/self/exe without a trailing " (deleted)".
std::expected<std::string, int> current_executable();

}  // namespace quorlane::platform
