#pragma once
// Launch at login for the current user, as an XDG autostart entry: a desktop entry named
// "com.halverine.quorlane.desktop.desktop" in $XDG_CONFIG_HOME/autostart. The session starts
// every such entry at login unless it says Hidden=true or X-GNOME-Autostart-enabled=false,
// which is how settings tools turn one off.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "desktop/state/autostart.h"

namespace quorlane::platform {

inline constexpr std::string_view kAutostartEntryName = "com.halverine.quorlane.desktop.desktop";
inline constexpr std::string_view kAutostartAppName = "HalverineRouter";

class XdgAutostart final : public desktop::AutostartBackend {
 public:
  // `directory` is $XDG_CONFIG_HOME/autostart; `executable` the absolute path Exec runs.
  XdgAutostart(std::filesystem::path directory, std::string executable,
               fs::Os& os);

  fs::Result<bool> is_enabled() override;
  fs::Result<void> enable() override;
  fs::Result<void> disable() override;

  std::filesystem::path entry_path() const { return directory_ / kAutostartEntryName; }

 private:
  std::filesystem::path directory_;
  std::string executable_;
  fs::Os* os_;
};

// The entry for `executable` in `directory`, as the application's launch-at-login backend.
std::unique_ptr<desktop::AutostartBackend> xdg_autostart(const std::filesystem::path& directory,
                                                         const std::string& executable);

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
