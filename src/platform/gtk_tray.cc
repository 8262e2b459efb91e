#include "platform/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "desktop/shell/tray_item.h"

namespace quorlane::platform {

namespace shell = desktop::shell;
using shell::tray::TrayItemState;

namespace {

constexpr const char* kIndicatorId = "quorlane";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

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

// Writes the glyph into its own folder under `data_dir`, which becomes the indicator's icon
// theme path (the host process reads the file); the folder, or an error text.
std::expected<std::filesystem::path, std::string> write_icon(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / "tray-icon";
  if (auto made = fs::create_directories(folder, 0777); !made) return std::unexpected(made.error().message());
  const std::filesystem::path file = folder / (std::string(kIconName) + ".svg");
  if (auto written = fs::atomic_replace(file, kIconSvg, {.mode = 0644, .sync_directory = false}); !written) {
    return std::unexpected(written.error().message());
  }
  return folder;
}

// How long a made item may wait for the watcher to take it before it is made again: longer than
// D-Bus's default reply timeout, so no call the library made for it is still out by then;
// doubled for each making that went untaken, up to the cap.
constexpr guint kTakenWithinMs = 30'000;
constexpr guint kTakenWithinCapMs = 300'000;
// While there is no session bus: the wait before asking for one again, doubled up to the cap.
constexpr guint kBusAgainMs = 2'000;
constexpr guint kBusAgainCapMs = 60'000;
// The longest the watcher's name is held back from the library (see `NameHold`).
constexpr guint kBusAnswerLimitS = 10;

guint doubled(guint first, unsigned times, guint cap) {
  guint ms = first;
  for (unsigned i = 0; i < times && ms < cap; ++i) ms *= 2;
  return std::min(ms, cap);
}

// Whether the watcher's name has an owner now (asked for at most 2 s).
bool watcher_owned(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (answer != nullptr) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  return owned != FALSE;
}

// --- The watcher's name, held back until the indicator has its bus --------------------------
//
// libayatana-appindicator3 (0.5.92) starts two requests when an indicator is made: one for the
// session bus (`g_bus_get`) and a watch of the watcher's name (`g_bus_watch_name`). When the name
// is found, the watch's handler builds the proxy of the watcher from the connection the first
// request stores, without looking whether it is there yet. That request is answered from a worker
// thread, and on a busy machine the name lookup's round trip can be quicker: GIO then refuses the
// proxy with a critical, none is made, and the item is never registered while that watcher lives.
// So while an indicator waits for its bus, a filter on the session connection, which the library
// shares, holds back (on GDBus's own thread) the answer to the lookup of the watcher's name and
// any change of that name's owner, until the library has stored its connection: it then drops the
// reference it took for that answer, which the toggle reference the tray holds reports.
class NameHold {
 public:
  // A filter of the session connection; `data` is a std::shared_ptr<NameHold>*.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    NameHold& hold = **static_cast<std::shared_ptr<NameHold>*>(data);
    std::unique_lock lock(hold.mutex_);
    if (hold.released_) return message;
    if (!incoming) {
      if (is_lookup(message)) hold.lookup_ = g_dbus_message_get_serial(message);
      return message;
    }
    if (answers_lookup(message, hold.lookup_) || is_owner_change(message)) {
      // Never longer than the limit: then nothing more is held.
      if (!hold.changed_.wait_for(lock, std::chrono::seconds(kBusAnswerLimitS), [&] { return hold.released_; })) {
        hold.released_ = true;
      }
    }
    return message;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  // A call of the bus's own interface, or a signal of it.
  static bool of_bus(GDBusMessage* message) {
    return g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus") == 0 &&
           g_strcmp0(g_dbus_message_get_path(message), "/org/freedesktop/DBus") == 0;
  }
  static bool is_lookup(GDBusMessage* message) {
    return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL && of_bus(message) &&
           g_strcmp0(g_dbus_message_get_member(message), "GetNameOwner") == 0 &&
           g_strcmp0(g_dbus_message_get_arg0(message), kWatcherName) == 0;
  }
  static bool answers_lookup(GDBusMessage* message, std::optional<guint32> lookup) {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    return lookup && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
           g_dbus_message_get_reply_serial(message) == *lookup;
  }
  static bool is_owner_change(GDBusMessage* message) {
    return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL && of_bus(message) &&
           g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0 &&
           g_strcmp0(g_dbus_message_get_arg0(message), kWatcherName) == 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::optional<guint32> lookup_;  // the serial of the library's lookup of the watcher's name
};

}  // namespace

struct GtkTray::Item {
  std::filesystem::path data_dir;
  std::filesystem::path icons;  // the glyph's folder
  shell::TrayMenu menu;  // the texts and states now shown
  shell::TrayHandler activated;
  std::function<void(const std::string&)> say;

  GDBusConnection* bus = nullptr;  // kept for as long as the tray lives
  guint watch = 0;                 // of the watcher's name on `bus`
  bool watcher = false;            // its name has an owner, as last seen
  guint bus_again = 0;             // asks for the session bus again
  unsigned bus_misses = 0;

  // Held by a toggle reference, which reports when the library has its bus (see `NameHold`).
  AppIndicator* indicator = nullptr;
  std::shared_ptr<NameHold> hold;  // while the indicator waits for its bus
  guint hold_filter = 0;
  bool themed = false;  // the indicator names the glyph's folder as its icon theme path
  GtkWidget* widget = nullptr;  // its menu, one reference of ours
  std::map<std::string, GtkWidget*, std::less<>> entries;
  bool registered = false;
  unsigned untaken = 0;  // makings of the item the watcher did not take in time
  guint deadline = 0;

  ~Item() {
    clear_source(bus_again);
    clear_source(deadline);
    if (watch != 0) g_bus_unwatch_name(watch);
    drop_indicator();
    if (bus != nullptr) g_object_unref(bus);
  }

  static void clear_source(guint& id) {
    if (id != 0) g_source_remove(id);
    id = 0;
  }

  // Takes the session bus and starts watching the watcher's name on it; false (the absence said
  // once, and asked for again later) when there is none.
  bool connect() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      if (bus_misses++ == 0) say(shell::tray::tray_item_changed(TrayItemState::NoSessionBus, 0, error->message));
      g_error_free(error);
      bus_again = g_timeout_add(doubled(kBusAgainMs, bus_misses - 1, kBusAgainCapMs), on_bus_again, this);
      return false;
    }
    bus_misses = 0;
    watcher = watcher_owned(bus);
    watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                                           on_vanished, this, nullptr);
    return true;
  }

  // Makes the indicator and its menu from the texts now shown. Without a watcher the indicator
  // gets no icon theme path: its own fallback, a status icon, finds the glyph in the default
  // icon theme, and must not be given one (it then reads one entry past the end of the theme's
  // search path list).
  bool make_indicator() {
    const bool with_path = watcher;
    if (bus != nullptr) {
      hold = std::make_shared<NameHold>();
      hold_filter = g_dbus_connection_add_filter(bus, NameHold::filter, new std::shared_ptr<NameHold>(hold),
                                                 [](gpointer data) { delete static_cast<std::shared_ptr<NameHold>*>(data); });
    }
    AppIndicator* made =
        with_path ? app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icons.c_str())
                  : app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (made == nullptr) {
      release_hold();
      return false;
    }
    g_object_add_toggle_ref(G_OBJECT(made), on_toggle, this);
    g_object_unref(made);
    indicator = made;
    themed = with_path;
    registered = false;
    widget = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (const shell::TrayItem& entry : menu.items) {
      GtkWidget* item =
          entry.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
      if (!entry.id.empty()) {
        g_object_set_data_full(G_OBJECT(item), "quorlane-id", g_strdup(entry.id.c_str()), g_free);
        gtk_widget_set_sensitive(item, entry.enabled);
        g_signal_connect(item, "activate", G_CALLBACK(on_entry), this);
        entries.emplace(entry.id, item);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
    }
    gtk_widget_show_all(widget);
    app_indicator_set_menu(indicator, GTK_MENU(widget));
    app_indicator_set_title(indicator, menu.title.c_str());
    if (auto target = entries.find(menu.secondary_target); target != entries.end()) {
      app_indicator_set_secondary_activate_target(indicator, target->second);
    }
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), this);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  // Lets the watcher's name through again.
  void release_hold() {
    if (hold == nullptr) return;
    hold->release();
    g_dbus_connection_remove_filter(bus, hold_filter);
    hold.reset();
    hold_filter = 0;
  }

  // Takes the indicator off the bus and destroys its menu.
  void drop_indicator() {
    if (indicator == nullptr) return;
    release_hold();
    g_signal_handlers_disconnect_by_data(indicator, this);
    g_object_remove_toggle_ref(G_OBJECT(indicator), on_toggle, this);
    indicator = nullptr;
    gtk_widget_destroy(widget);
    g_object_unref(widget);
    widget = nullptr;
    entries.clear();
    registered = false;
  }

  void make_again() {
    drop_indicator();
    make_indicator();
  }

  // Waits for the watcher to take the item, doubling the wait for each making it did not take.
  void expect_taken() {
    clear_source(deadline);
    deadline = g_timeout_add(doubled(kTakenWithinMs, untaken, kTakenWithinCapMs), on_deadline, this);
  }

  // The toggle reference is the only one left: the first time, the library has stored its bus.
  static void on_toggle(gpointer data, GObject*, gboolean last) {
    if (last) static_cast<Item*>(data)->release_hold();
  }

  static gboolean on_bus_again(gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->bus_again = 0;
    if (self->connect()) self->make_again();
    return G_SOURCE_REMOVE;
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher = true;
    if (self->indicator != nullptr && !self->themed) {
      app_indicator_set_icon_theme_path(self->indicator, self->icons.c_str());
      self->themed = true;
    }
    if (!self->registered) self->expect_taken();
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->watcher = false;
    self->registered = false;
    self->untaken = 0;
    clear_source(self->deadline);
    self->say(shell::tray::tray_item_changed(TrayItemState::NoWatcher));
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Item*>(data);
    if (!connected) {
      self->registered = false;
      return;
    }
    if (self->registered) return;
    self->registered = true;
    self->untaken = 0;
    clear_source(self->deadline);
    self->say(shell::tray::tray_item_changed(TrayItemState::Registered));
  }

  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<Item*>(data);
    self->deadline = 0;
    ++self->untaken;
    self->say(shell::tray::tray_item_changed(TrayItemState::NotRegistered, self->untaken));
    self->make_again();
    self->expect_taken();
    return G_SOURCE_REMOVE;
  }

  static void on_entry(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Item*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorlane-id"));
    if (id != nullptr && self->activated) self->activated(id);
  }
};

GtkTray::GtkTray(std::filesystem::path data_dir, shell::TrayMenu menu, shell::TrayHandler activated,
                 std::function<void(const std::string&)> say)
    : item_(std::make_unique<Item>()) {
  item_->data_dir = std::move(data_dir);
  item_->menu = std::move(menu);
  item_->activated = std::move(activated);
  item_->say = [say = std::move(say)](const std::string& line) {
    if (!line.empty()) say(line);
  };
}

GtkTray::~GtkTray() = default;

std::string GtkTray::start() {
  auto icons = write_icon(item_->data_dir);
  if (!icons) return "cannot create the tray icon: " + icons.error();
  item_->icons = std::move(*icons);
  // The glyph's folder joins the default icon theme, where the indicator's own fallback (a status
  // icon, used while no watcher is on the bus) finds it by name.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), item_->icons.c_str());
  item_->connect();
  if (!item_->make_indicator()) return "cannot create the tray icon";
  return {};
}

void GtkTray::set_title(std::string_view title) {
  Item& item = *item_;
  item.menu.title = title;
  if (item.indicator != nullptr) app_indicator_set_title(item.indicator, item.menu.title.c_str());
}

void GtkTray::set_item(std::string_view id, std::string_view label, bool enabled) {
  Item& item = *item_;
  auto entry = std::find_if(item.menu.items.begin(), item.menu.items.end(),
                            [&](const shell::TrayItem& e) { return e.id == id; });
  if (entry == item.menu.items.end()) return;
  entry->label = label;
  entry->enabled = enabled;
  if (auto shown = item.entries.find(id); shown != item.entries.end()) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(shown->second), entry->label.c_str());
    gtk_widget_set_sensitive(shown->second, enabled);
  }
}

}  // namespace quorlane::platform
