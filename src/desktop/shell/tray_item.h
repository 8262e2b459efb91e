#pragma once
// What becomes of the tray's item on the session bus, in the application log and in the line
// the shell writes on standard error. The shell's GTK side (`platform::GtkTray`) reports each
// change; nothing here touches the window system.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlane::desktop::shell::tray {

enum class TrayItemState : std::uint8_t {
  Registered,     // the panel's StatusNotifierWatcher took it
  NoSessionBus,   // there is no session bus to offer it on; the shell asks for one again
  NoWatcher,      // no StatusNotifierWatcher owns its name; the item is offered once one does
  NotRegistered,  // the watcher did not take it in time; the shell makes it again
};

// Records the change in the application log ("app.tray_changed", component "lifecycle", stage
// "tray", detail "result" what the shell does next; a failure with its code and, for
// `NotRegistered`, detail "count" the item's untaken makings so far) and returns the line for
// standard error, empty for `Registered`. `reason`, the system's words for a missing bus, goes
// to standard error only.
std::string tray_item_changed(TrayItemState state, unsigned attempts = 0, std::string_view reason = {});

}  // namespace quorlane::desktop::shell::tray
