#include "platform/gtk_tray.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <expected>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "desktop/shell/tray_item.h"
#include "platform/dbus_menu.h"

namespace quorlane::platform {

namespace shell = desktop::shell;
using shell::tray::TrayItemState;

namespace {

constexpr const char* kItemId = "quorlane";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

// The tray's glyph: black on a transparent ground, a route running into its end point inside a
// ring. The name ends in "-symbolic", so hosts that tint symbolic icons colour it for their
// panel.
constexpr const char* kIconName = "quorlane-tray-symbolic";
constexpr std::string_view kIconSvg =
    R"SVG(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">)SVG"
    R"SVG(<g fill="none" stroke="#000" stroke-width="3.5" stroke-linecap="round" stroke-linejoin="round">)SVG"
    R"SVG(<circle cx="20" cy="20" r="15.5"/><path d="M10.5 20h11M17 13.5l6.5 6.5-6.5 6.5"/></g>)SVG"
    R"SVG(<circle cx="28.5" cy="20" r="2.75" fill="#000"/></svg>)SVG"
    "\n";

// Writes the glyph into its own folder under `data_dir`, which becomes the item's icon theme
// path (the panel reads the file); the folder, or an error text.
std::expected<std::filesystem::path, std::string> write_icon(const std::filesystem::path& data_dir,
                                                            fs::Os& os) {
  const std::filesystem::path folder = data_dir / "tray-icon";
  if (auto made = fs::create_directories(folder, 0777, os); !made) return std::unexpected(made.error().message());
  const std::filesystem::path file = folder / (std::string(kIconName) + ".svg");
  if (auto written = fs::atomic_replace(file, kIconSvg, {.mode = 0644, .sync_directory = false}, os); !written) {
    return std::unexpected(written.error().message());
  }
  return folder;
}

// How long an offered item may wait for the watcher to take it before it is offered again:
// longer than D-Bus's default reply timeout, so the call that offered it has its answer by then;
// doubled for each offer that went untaken, up to the cap.
constexpr guint kTakenWithinMs = 30'000;
constexpr guint kTakenWithinCapMs = 300'000;
// While there is no session bus: the wait before asking for one again, doubled up to the cap.
constexpr guint kBusAgainMs = 2'000;
constexpr guint kBusAgainCapMs = 60'000;

guint doubled(guint first, unsigned times, guint cap) {
  guint ms = first;
  for (unsigned i = 0; i < times && ms < cap; ++i) ms *= 2;
  return std::min(ms, cap);
}

// The StatusNotifierItem; its menu is described by dbus_menu.
constexpr const char* kItemXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Id" type="s" access="read"/>
    <property name="Category" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionAccessibleDesc" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="XAyatanaSecondaryActivate"><arg name="timestamp" type="u" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewIconThemePath"><arg name="icon_theme_path" type="s"/></signal>
    <signal name="NewAttentionIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="NewTitle"/>
  </interface>
</node>)XML";

GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return g_dbus_node_info_lookup_interface(node, kItemInterface);
}

// --- Answers awaited from the bus ----------------------------------------------------------
//
// Every asynchronous request the item makes carries one of these: the answer reaches the item
// unless the item gave the request up (cancelled it) first, possibly in its destructor.
template <typename Item>
struct Awaited {
  Item* item;
  GCancellable* cancellable;  // a reference of its own

  // The item, or nothing when the request was given up; frees this.
  static Item* take(gpointer data) {
    std::unique_ptr<Awaited> awaited(static_cast<Awaited*>(data));
    const bool given_up = g_cancellable_is_cancelled(awaited->cancellable);
    g_object_unref(awaited->cancellable);
    return given_up ? nullptr : awaited->item;
  }
};

// Cancels a request and forgets it.
void give_up(GCancellable*& cancellable) {
  if (cancellable == nullptr) return;
  g_cancellable_cancel(cancellable);
  g_object_unref(cancellable);
  cancellable = nullptr;
}

}  // namespace

struct GtkTray::Item {
  std::filesystem::path data_dir;
  fs::Os* os = nullptr;
  std::filesystem::path icons;  // the glyph's folder
  shell::TrayMenu menu;         // the texts and states now shown
  shell::TrayHandler activated;
  std::function<void(const std::string&)> say;
  guint32 revision = 1;  // of the menu's layout

  // The item's own connection to the session bus, not the process's shared one (whose loss
  // ends the process), made again whenever it is lost.
  GDBusConnection* bus = nullptr;
  GCancellable* connecting = nullptr;  // while it is asked for
  guint bus_again = 0;                 // asks for it again
  unsigned bus_misses = 0;
  guint item_object = 0;  // the objects exported on `bus`
  guint menu_object = 0;
  guint watch = 0;  // of the watcher's name on `bus`

  GCancellable* offering = nullptr;  // the offer to the watcher, while its answer is out
  unsigned untaken = 0;  // offers the watcher did not take in time
  guint deadline = 0;

  // Where no watcher is, a status icon in the panel's notification area shows the same menu.
  GtkStatusIcon* fallback = nullptr;
  GtkWidget* widget = nullptr;  // that menu, one reference of ours
  std::map<std::string, GtkWidget*, std::less<>> entries;

  ~Item() {
    clear_source(bus_again);
    give_up(connecting);
    drop_bus();
    if (fallback != nullptr) {
      g_signal_handlers_disconnect_by_data(fallback, this);
      g_object_unref(fallback);
    }
    if (widget != nullptr) {
      gtk_widget_destroy(widget);
      g_object_unref(widget);
    }
  }

  static void clear_source(guint& id) {
    if (id != 0) g_source_remove(id);
    id = 0;
  }

  // --- The session bus ---------------------------------------------------------------------

  // Asks for a connection to the session bus; the answer comes to `on_connected`.
  void connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      lost_bus(error->message);
      g_error_free(error);
      return;
    }
    connecting = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, connecting, on_connected, new Awaited<Item>{this, G_CANCELLABLE(g_object_ref(connecting))});
    g_free(address);
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* made = g_dbus_connection_new_for_address_finish(result, &error);
    Item* self = Awaited<Item>::take(data);
    if (self == nullptr) {
      if (made != nullptr) g_object_unref(made);
      g_clear_error(&error);
      return;
    }
    g_clear_object(&self->connecting);
    if (made == nullptr) {
      self->lost_bus(error->message);
      g_error_free(error);
      return;
    }
    self->use_bus(made);
  }

  // Exports the item on `made`, then watches the watcher's name there: each watcher that takes
  // the name is offered the item.
  void use_bus(GDBusConnection* made) {
    bus = made;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_signal_connect(bus, "closed", G_CALLBACK(on_closed), this);
    if (g_dbus_connection_is_closed(bus)) {
      on_closed(bus, TRUE, nullptr, this);
      return;
    }
    bus_misses = 0;
    export_objects();
    watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                           on_vanished, this, nullptr);
  }

  // Takes the item off the bus and lets the connection go.
  void drop_bus() {
    if (bus == nullptr) return;
    withdraw();
    if (watch != 0) g_bus_unwatch_name(watch);
    watch = 0;
    withdraw_objects();
    g_signal_handlers_disconnect_by_data(bus, this);
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
  }

  // No bus now: says so once, shows the status icon and asks again later, waiting twice as
  // long each time.
  void lost_bus(const std::string& reason) {
    if (bus_misses++ == 0) say(shell::tray::tray_item_changed(TrayItemState::NoSessionBus, 0, reason));
    untaken = 0;
    show_fallback(true);
    bus_again = g_timeout_add(doubled(kBusAgainMs, bus_misses - 1, kBusAgainCapMs), on_bus_again, this);
  }

  static gboolean on_bus_again(gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->bus_again = 0;
    self->connect();
    return G_SOURCE_REMOVE;
  }

  static void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->drop_bus();
    self->lost_bus(error != nullptr ? error->message : "the connection was closed");
  }

  // --- The item and the watcher ------------------------------------------------------------

  void export_objects() {
    static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
    item_object = g_dbus_connection_register_object(bus, kItemPath, item_interface_info(), &item_vtable,
                                                    this, nullptr, nullptr);
    menu_object = g_dbus_connection_register_object(bus, kMenuPath, dbus_menu::interface_info(), &menu_vtable,
                                                    this, nullptr, nullptr);
  }

  void withdraw_objects() {
    for (guint* object : {&item_object, &menu_object}) {
      if (*object != 0) g_dbus_connection_unregister_object(bus, *object);
      *object = 0;
    }
  }

  // Offers the item to the watcher and waits for it to be taken, doubling the wait for each
  // offer it did not take.
  void offer() {
    withdraw();
    offering = g_cancellable_new();
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, offering,
                           on_offered, new Awaited<Item>{this, G_CANCELLABLE(g_object_ref(offering))});
    deadline = g_timeout_add(doubled(kTakenWithinMs, untaken, kTakenWithinCapMs), on_deadline, this);
  }

  // Gives up the offer out now and the wait for it.
  void withdraw() {
    give_up(offering);
    clear_source(deadline);
  }

  static void on_offered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    Item* self = Awaited<Item>::take(data);
    // A refusal is offered again at the deadline.
    g_clear_error(&error);
    if (answer == nullptr) return;
    g_variant_unref(answer);
    if (self == nullptr) return;
    g_clear_object(&self->offering);
    self->untaken = 0;
    clear_source(self->deadline);
    self->show_fallback(false);
    self->say(shell::tray::tray_item_changed(TrayItemState::Registered));
  }

  // Not taken in time: the objects exported afresh and offered again.
  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->deadline = 0;
    ++self->untaken;
    self->say(shell::tray::tray_item_changed(TrayItemState::NotRegistered, self->untaken));
    self->withdraw_objects();
    self->export_objects();
    self->offer();
    return G_SOURCE_REMOVE;
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Item*>(data)->offer();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->withdraw();
    self->untaken = 0;
    self->show_fallback(true);
    self->say(shell::tray::tray_item_changed(TrayItemState::NoWatcher));
  }

  // Sends a signal of the item's (taking `parameters`); nothing while it is off the bus.
  void emit(const char* path, const char* interface, const char* name, GVariant* parameters) {
    if (bus == nullptr || item_object == 0) {
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, path, interface, name, parameters, nullptr);
  }

  // --- What the panel asks of the item -----------------------------------------------------

  static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer data) {
    const auto* self = static_cast<const Item*>(data);
    const std::string_view property = name;
    if (property == "Id") return g_variant_new_string(kItemId);
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "IconName") return g_variant_new_string(kIconName);
    if (property == "Title") return g_variant_new_string(self->menu.title.c_str());
    if (property == "IconThemePath") return g_variant_new_string(self->icons.c_str());
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    if (property == "IconAccessibleDesc" || property == "AttentionIconName" || property == "AttentionAccessibleDesc") {
      return g_variant_new_string("");
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  // A middle click (SecondaryActivate, or XAyatanaSecondaryActivate) activates the secondary
  // target; a scroll does nothing.
  static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string_view(method) != "Scroll") self->activate(self->secondary_target());
  }

  std::string secondary_target() const {
    return dbus_menu::enabled_entry(menu, dbus_menu::menu_id_of(menu, menu.secondary_target));
  }

  static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                    GError** error, gpointer) {
    GVariant* value = dbus_menu::property(name);
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
  }

  // The menu answers; the entries a click activates are handed on once the answer has gone.
  static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const dbus_menu::Answer answer = dbus_menu::answer(self->menu, self->revision, name, parameters);
    if (!answer.error.empty()) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s",
                                            answer.error.c_str());
      return;
    }
    g_dbus_method_invocation_return_value(invocation, answer.reply);
    for (const std::string& entry : answer.activated) self->activate(entry);
  }

  // Sends the entry's new label and state, and a new revision of the layout.
  void entry_changed(gint32 id) {
    emit(kMenuPath, dbus_menu::kInterface, "ItemsPropertiesUpdated", dbus_menu::entry_properties_updated(menu, id));
    ++revision;
    emit(kMenuPath, dbus_menu::kInterface, "LayoutUpdated", dbus_menu::layout_updated(revision));
  }

  // Hands an entry the user activated (none when empty) to the handler.
  void activate(const std::string& id) {
    if (!id.empty() && activated) activated(id);
  }

  // --- The status icon where no watcher is -------------------------------------------------

  // Builds the status icon's menu from the texts now shown.
  void make_menu() {
    widget = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const shell::TrayItem& entry : menu.items) {
      GtkWidget* item =
          entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
      if (!entry.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "quorlane-id", g_strdup(entry.id.c_str()), g_free);
        gtk_widget_set_sensitive(item, entry.enabled);
        g_signal_connect(item, "activate", G_CALLBACK(on_menu_entry), this);
        entries.emplace(entry.id, item);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    }
    gtk_widget_show_all(widget);
  }

  // GtkStatusIcon is deprecated, with no successor for the notification area.
  void show_fallback(bool shown) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (fallback == nullptr) {
      if (!shown) return;
      fallback = gtk_status_icon_new_from_icon_name(kIconName);
      fallback_title();
      // Either button shows the menu; the middle one activates the secondary target.
      g_signal_connect_swapped(fallback, "activate", G_CALLBACK(on_fallback_menu), this);
      g_signal_connect_swapped(fallback, "popup-menu", G_CALLBACK(on_fallback_menu), this);
      g_signal_connect(fallback, "button-press-event", G_CALLBACK(on_fallback_press), this);
    }
    gtk_status_icon_set_visible(fallback, shown);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void fallback_title() {
    if (fallback == nullptr) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_title(fallback, menu.title.c_str());
    gtk_status_icon_set_tooltip_text(fallback, menu.title.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  static void on_fallback_menu(gpointer data) {
    gtk_menu_popup_at_pointer(GTK_MENU(static_cast<Item*>(data)->widget), nullptr);
  }

  static gboolean on_fallback_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_MIDDLE) return FALSE;
    auto* self = static_cast<Item*>(data);
    self->activate(self->secondary_target());
    return TRUE;
  }

  static void on_menu_entry(GtkMenuItem* item, gpointer data) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorlane-id"));
    if (id != nullptr) static_cast<Item*>(data)->activate(id);
  }
};

GtkTray::GtkTray(std::filesystem::path data_dir, fs::Os& os, shell::TrayMenu menu, shell::TrayHandler activated,
                 std::function<void(const std::string&)> say)
    : item_(std::make_unique<Item>()) {
  item_->data_dir = std::move(data_dir);
  item_->os = &os;
  item_->menu = std::move(menu);
  item_->activated = std::move(activated);
  item_->say = [say = std::move(say)](const std::string& line) {
    if (!line.empty()) say(line);
  };
}

GtkTray::~GtkTray() = default;

std::string GtkTray::start() {
  auto icons = write_icon(item_->data_dir, *item_->os);
  if (!icons) return "cannot create the tray icon: " + icons.error();
  item_->icons = std::move(*icons);
  // The glyph's folder joins the default icon theme, where the status icon finds it by name.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), item_->icons.c_str());
  item_->make_menu();
  item_->connect();
  return {};
}

void GtkTray::set_title(std::string_view title) {
  Item& item = *item_;
  item.menu.title = title;
  item.fallback_title();
  item.emit(kItemPath, kItemInterface, "NewTitle", nullptr);
}

void GtkTray::set_item(std::string_view id, std::string_view label, bool enabled) {
  Item& item = *item_;
  const gint32 menu_id = dbus_menu::menu_id_of(item.menu, id);
  if (menu_id < 0) return;
  shell::TrayItem& entry = item.menu.items[static_cast<std::size_t>(menu_id) - 1];
  entry.label = label;
  entry.enabled = enabled;
  if (auto shown = item.entries.find(id); shown != item.entries.end()) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(shown->second), entry.label.c_str());
    gtk_widget_set_sensitive(shown->second, enabled);
  }
  item.entry_changed(menu_id);
}

}  // namespace quorlane::platform
