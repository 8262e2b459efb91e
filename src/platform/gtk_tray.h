#pragma once
// The tray's item: a StatusNotifierItem with its menu over com.canonical.dbusmenu, both exported
// with GDBus on a session-bus connection of the tray's own and kept registered with the panel's
// StatusNotifierWatcher; where no watcher is, a status icon in the notification area with the
// same menu. Every change the item goes through is recorded (`tray::tray_item_changed`), and
// where it cannot be shown the tray tries again: when the watcher's name gets an owner, when an
// item the watcher did not take in time is offered again, and while there is no session bus
// (none at the start, or the connection closed), by asking for one again. Its requests to the
// bus never block: their answers come to the main loop. What the menu answers is `dbus_menu`'s.
//
// Only the main thread, the one running the default main context, touches it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "desktop/shell/shell.h"

namespace quorlane::platform {

class GtkTray {
 public:
  // The item's glyph goes to `data_dir`/"tray-icon", its icon theme path; `activated` gets the
  // id of each menu entry the user activates; `say` writes a line on standard error.
  GtkTray(std::filesystem::path data_dir, fs::Os& os, desktop::shell::TrayMenu menu,
          desktop::shell::TrayHandler activated, std::function<void(const std::string&)> say);
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;
  ~GtkTray();

  // Writes the glyph, makes the item's menu and asks for the session bus, where the item is
  // offered once the bus answers; an error text when the glyph cannot be written.
  std::string start();
  void set_title(std::string_view title);
  void set_item(std::string_view id, std::string_view label, bool enabled);

  struct Item;

 private:
  std::unique_ptr<Item> item_;
};

}  // namespace quorlane::platform
