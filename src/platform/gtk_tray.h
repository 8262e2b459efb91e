#pragma once
// The tray's item: libayatana-appindicator3 (a StatusNotifierItem on the session bus, its menu
// over com.canonical.dbusmenu) kept registered with the panel's StatusNotifierWatcher. The shell
// keeps one session-bus connection for it and watches the watcher's name on it; every change the
// item goes through is recorded (`tray::tray_item_changed`), and where it cannot be shown the
// shell tries again: when the watcher's name gets an owner, when an item the watcher did not take
// in time is made again, and while there is no session bus, by asking for one again.
//
// Only the main thread, the one running the default main context, touches it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace quorlane::platform {

class GtkTray {
 public:
  // The item's glyph goes to `data_dir`/"tray-icon", its icon theme path; `activated` gets the
  // id of each menu entry the user activates; `say` writes a line on standard error.
  GtkTray(std::filesystem::path data_dir, desktop::shell::TrayMenu menu, desktop::shell::TrayHandler activated,
          std::function<void(const std::string&)> say);
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;
  ~GtkTray();

  // Writes the glyph, makes the item and offers it on the session bus; an error text when the
  // item cannot be made.
  std::string start();
  void set_title(std::string_view title);
  void set_item(std::string_view id, std::string_view label, bool enabled);

  struct Item;

 private:
  std::unique_ptr<Item> item_;
};

}  // namespace quorlane::platform
