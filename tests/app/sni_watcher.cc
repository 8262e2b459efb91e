// A StatusNotifierWatcher for the window tests, on the session bus:
//
//   quorlane-test-sni-watcher                       owns the watcher's name; prints "ready", then
//                                                   "registered BUS_NAME OBJECT_PATH" per item
//   quorlane-test-sni-watcher hold                  the same, but holds back its answer to each
//                                                   item ("holding BUS_NAME OBJECT_PATH") until
//                                                   SIGUSR1, then answers ("registered ...")
//   quorlane-test-sni-watcher click BUS PATH LABEL  clicks the item's menu entry labelled LABEL
//                                                   over com.canonical.dbusmenu; prints "clicked"
//   quorlane-test-sni-watcher icon BUS PATH         prints the item's IconName, then on the next
//                                                   line its IconThemePath
//   quorlane-test-sni-watcher middle BUS PATH       a middle click on the item (its
//                                                   SecondaryActivate); prints "clicked"
//   quorlane-test-sni-watcher menu BUS PATH         prints the item's menu entries over
//                                                   com.canonical.dbusmenu, one a line: the label
//                                                   (" (disabled)" after it), or "-" for a separator

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// GDBus checks incoming calls against this description before `on_call` or `on_property` runs, so
// the handlers see only the methods and properties declared here, with arguments of the declared
// types. A new method or property needs an entry here as well as its handling there. `on_bus`
// exports the first interface of the node, so a second one would need its own registration.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

bool g_hold = false;  // answers to items wait for SIGUSR1

// An item's registration: its bus name and object path, and the call to answer.
struct Registration {
  // The item's sender or the bus name it gave, copied because the strings handed to `on_call` are
  // only borrowed.
  std::string name;
  std::string object;
  // Answering consumes the invocation, so each registration must be answered exactly once.
  GDBusMethodInvocation* invocation;
};
// Filled by `on_call` in order of arrival and emptied by `on_release`. Both run on the main loop's
// thread, so there is no lock.
std::vector<Registration> g_held;

// Reports the item on standard output, announces it to every listener on the bus, and only then
// lets the item's own call return.
void answer(const Registration& item) {
  std::printf("registered %s %s\n", item.name.c_str(), item.object.c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a reader would wait
  // for a line already printed.
  std::fflush(stdout);
  GDBusConnection* bus = g_dbus_method_invocation_get_connection(item.invocation);
  // The null destination makes this a broadcast. The signal carries name and path run together, so
  // ":1.42" and "/Item" are sent as ":1.42/Item".
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered",
                                g_variant_new("(s)", (item.name + item.object).c_str()), nullptr);
  // A null value is the empty reply, which fits a method declared without output arguments.
  g_dbus_method_invocation_return_value(item.invocation, nullptr);
}

// Runs from the main loop and not inside the signal handler itself, so printing and D-Bus calls
// are allowed here. `g_hold` stays set, so items that register later wait for the next SIGUSR1;
// the source is kept for that. With nothing held the signal has no effect.
gboolean on_release(gpointer) {
  for (const Registration& item : g_held) answer(item);
  // The invocations were used up by `answer`; left in the list, they would be answered again at
  // the next signal.
  g_held.clear();
  return G_SOURCE_CONTINUE;
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  // The only other declared method registers a host. It gets its empty reply at once, even while
  // items are being held.
  if (std::strcmp(method, "RegisterStatusNotifierItem") != 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // "&s" lends the string out of `parameters` without copying it.
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  // An item names either its object path (its bus name is the sender) or a bus name.
  const bool path = service[0] == '/';
  // From sender ":1.42", the argument "/org/x/Item" gives ":1.42" and "/org/x/Item"; the argument
  // "org.x.Item" gives "org.x.Item" and the default path "/StatusNotifierItem".
  Registration item{path ? sender : service, path ? service : "/StatusNotifierItem", invocation};
  if (!g_hold) {
    answer(item);
    return;
  }
  std::printf("holding %s %s\n", item.name.c_str(), item.object.c_str());
  std::fflush(stdout);
  // The call stays unanswered while it sits here, so the item sees a watcher that is slow to
  // reply.
  g_held.push_back(std::move(item));
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
  // Reports a host as present, so an item that asks first finds somewhere to be shown.
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is the list of registered items, which is reported empty whatever has registered;
  // the printed lines are where items are told.
  return g_variant_new_strv(nullptr, 0);
}

// GLib calls this once connected but before it asks for the name, so the object is already in
// place when anyone sees the name owned.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  // There is no setter because every declared property is read-only.
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  // The registration holds its own reference to the interface description, so the node can be
  // released here.
  g_dbus_node_info_unref(node);
}

// "ready" means both that the name is owned and that the object answers, so an item started after
// this line finds the watcher.
void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

// GLib also calls this when the bus cannot be reached or another process already owns the name, so
// the program ends instead of waiting without the name.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fputs("quorlane-test-sni-watcher: cannot own the watcher's name\n", stderr);
  std::exit(1);
}

// The id of the entry labelled `label` in a dbusmenu layout (ia{sv}av), or -1.
int find_entry(GVariant* layout, const char* label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" forms hand back new references to the properties and children, released at the end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  // `text` points into `props`, so it must be compared before `props` is released. The match is
  // exact, byte for byte.
  if (g_variant_lookup(props, "label", "&s", &text) && std::strcmp(text, label) == 0) found = id;
  // Searches depth first in menu order and stops at the first match, so of two entries with the
  // same label the earlier one wins.
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant of its own, hence two steps to reach it and two
    // references to drop.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    found = find_entry(child, label);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

// The menu of the item `name` `path`: the session bus it is on, its object path and its root
// (ia{sv}av).
struct Menu {
  GDBusConnection* bus = nullptr;
  // The path of the menu object, read from the item's Menu property, not the path of the item.
  std::string path;
  GVariant* root = nullptr;
};

// The item's menu, or nothing (said on standard error) when it cannot be read.
std::optional<Menu> read_menu(const char* name, const char* path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return std::nullopt;
  }
  // The expected reply type makes an answer of another shape an error here, so the unpacking below
  // can rely on it. Each call gives up after 5 s.
  GVariant* menu = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (menu == nullptr) {
    std::fprintf(stderr, "no menu: %s\n", error->message);
    return std::nullopt;
  }
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  // Asks from entry 0, the root, at depth -1, the whole tree, with an empty name list, which means
  // all properties.
  GVariant* layout = g_dbus_connection_call_sync(
      bus, name, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (layout == nullptr) {
    std::fprintf(stderr, "no layout: %s\n", error->message);
    return std::nullopt;
  }
  // Child 0 of the reply is the layout's revision number; child 1 is the root entry.
  return Menu{bus, menu_path, g_variant_get_child_value(layout, 1)};
}

int click(const char* name, const char* path, const char* label) {
  const std::optional<Menu> menu = read_menu(name, path);
  if (!menu) return 1;
  const int id = find_entry(menu->root, label);
  if (id < 0) {
    std::fprintf(stderr, "no entry labelled %s\n", label);
    return 1;
  }
  GError* error = nullptr;
  // Waits for the menu's reply, so "clicked" is printed only after the application has answered
  // the event.
  GVariant* done = g_dbus_connection_call_sync(
      menu->bus, name, menu->path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (done == nullptr) {
    std::fprintf(stderr, "click failed: %s\n", error->message);
    return 1;
  }
  std::puts("clicked");
  return 0;
}

int middle(const char* name, const char* path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
  GVariant* done = g_dbus_connection_call_sync(bus, name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                               g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                               nullptr, &error);
  if (done == nullptr) {
    std::fprintf(stderr, "middle click failed: %s\n", error->message);
    return 1;
  }
  std::puts("clicked");
  return 0;
}

// Lists the root's direct children only; the entries of a submenu are not printed.
int entries(const char* name, const char* path) {
  const std::optional<Menu> menu = read_menu(name, path);
  if (!menu) return 1;
  GVariant* children = g_variant_get_child_value(menu->root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    // A menu may leave out properties that have their default value, and a failed lookup leaves
    // the variable as it was, so an entry without "enabled" counts as enabled.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    if (g_variant_lookup(props, "type", "&s", &text) && std::strcmp(text, "separator") == 0) {
      std::puts("-");
    } else {
      const gchar* label = "";
      g_variant_lookup(props, "label", "&s", &label);
      std::printf("%s%s\n", label, enabled ? "" : " (disabled)");
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  return 0;
}

int icon(const char* name, const char* path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
  // The order fixes which line is which. If the second property fails, the first has already been
  // printed and the exit status is 1.
  for (const char* property : {"IconName", "IconThemePath"}) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus, name, path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (answer == nullptr) {
      std::fprintf(stderr, "no %s: %s\n", property, error->message);
      return 1;
    }
    GVariant* boxed = nullptr;
    g_variant_get(answer, "(v)", &boxed);
    std::printf("%s\n", g_variant_get_string(boxed, nullptr));
    g_variant_unref(boxed);
    g_variant_unref(answer);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "click") == 0) return click(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "icon") == 0) return icon(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "menu") == 0) return entries(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "middle") == 0) return middle(argv[2], argv[3]);
  // Decided before the loop starts, so no item can register before the mode is known.
  g_hold = argc == 2 && std::strcmp(argv[1], "hold") == 0;
  if (argc != 1 && !g_hold) {
    std::fputs("usage: quorlane-test-sni-watcher [hold | click BUS PATH LABEL | icon BUS PATH | menu BUS PATH | middle BUS PATH]\n",
               stderr);
    return 2;
  }
  // Installed before the name is requested: until then SIGUSR1 would end the process, so a signal
  // sent after "ready" is handled.
  g_unix_signal_add(SIGUSR1, on_release, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, nullptr, nullptr);
  // Nothing quits this loop; the watcher runs until it is killed or `on_lost` ends it.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
