#pragma once
// The tray's menu as com.canonical.dbusmenu (version 3) shows it, without the bus: the interface's
// description, its properties, the answer to each of its methods and the signals a changed entry
// sends. The root is id 0; the menu's entries, separators included, follow as ids 1, 2, ... in
// their order, so the layout keeps its shape: a changed label or state is sent as
// ItemsPropertiesUpdated and as a new revision of the layout. `GtkTray` exports it on its bus and
// hands every call here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusInterfaceInfo GDBusInterfaceInfo;

namespace quorlane::platform::dbus_menu {

inline constexpr const char* kInterface = "com.canonical.dbusmenu";

// The interface as the bus exports it (its methods, properties and signals); owned here.
GDBusInterfaceInfo* interface_info();

// The value of the interface's property `name` (floating), or nullptr when it has none so named.
GVariant* property(std::string_view name);

// What a call of one of the interface's methods gets.
struct Answer {
  // The reply (floating; nullptr: an empty one), unless `error` says why the call is refused
  // (InvalidArgs).
  GVariant* reply = nullptr;
  std::string error = {};
  // The entries the call's clicks activate, in order, each once the reply has gone: enabled
  // entries only (a click on the root, a separator or a disabled entry activates nothing).
  std::vector<std::string> activated = {};
};

// The answer to `method` with `parameters` (of the method's input signature) from the menu
// `menu`, whose layout is at `revision`.
Answer answer(const desktop::shell::TrayMenu& menu, std::uint32_t revision, std::string_view method,
              GVariant* parameters);

// ItemsPropertiesUpdated's parameters (floating) for the entry of menu id `id`, which `menu` has:
// all its properties, none removed.
GVariant* entry_properties_updated(const desktop::shell::TrayMenu& menu, std::int32_t id);
// LayoutUpdated's parameters (floating): the whole menu at `revision`.
GVariant* layout_updated(std::uint32_t revision);

// The menu id of the entry `id`, or -1.
std::int32_t menu_id_of(const desktop::shell::TrayMenu& menu, std::string_view id);
// The id of the enabled entry that menu id `id` shows, or empty (the root, a separator, a
// disabled entry, an id the menu has not).
std::string enabled_entry(const desktop::shell::TrayMenu& menu, std::int32_t id);

}  // namespace quorlane::platform::dbus_menu
