// A StatusNotifierWatcher for the window tests, on the session bus:
//
//   quorlane-test-sni-watcher                       owns the watcher's name; prints "ready", then
//                                                   "registered BUS_NAME OBJECT_PATH" per item
//   quorlane-test-sni-watcher click BUS PATH LABEL  clicks the item's menu entry labelled LABEL
//                                                   over com.canonical.dbusmenu; prints "clicked"
//   quorlane-test-sni-watcher icon BUS PATH         prints the item's IconName, then on the next
//                                                   line its IconThemePath

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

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

std::string g_items;  // "name path" lines of the registered items

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (its bus name is the sender) or a bus name.
    const bool path = service[0] == '/';
    const std::string name = path ? sender : service;
    const std::string object = path ? service : "/StatusNotifierItem";
    std::printf("registered %s %s\n", name.c_str(), object.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (name + object).c_str()),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                      gpointer) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fputs("quorlane-test-sni-watcher: cannot own the watcher's name\n", stderr);
  std::exit(1);
}

// The id of the entry labelled `label` in a dbusmenu layout (ia{sv}av), or -1.
int find_entry(GVariant* layout, const char* label) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  int found = -1;
  const gchar* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text) && std::strcmp(text, label) == 0) found = id;
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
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

int click(const char* name, const char* path, const char* label) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
  GVariant* menu = g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (menu == nullptr) {
    std::fprintf(stderr, "no menu: %s\n", error->message);
    return 1;
  }
  GVariant* boxed = nullptr;
  g_variant_get(menu, "(v)", &boxed);
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  GVariant* layout = g_dbus_connection_call_sync(
      bus, name, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (layout == nullptr) {
    std::fprintf(stderr, "no layout: %s\n", error->message);
    return 1;
  }
  GVariant* root = g_variant_get_child_value(layout, 1);
  const int id = find_entry(root, label);
  if (id < 0) {
    std::fprintf(stderr, "no entry labelled %s\n", label);
    return 1;
  }
  GVariant* done = g_dbus_connection_call_sync(
      bus, name, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &error);
  if (done == nullptr) {
    std::fprintf(stderr, "click failed: %s\n", error->message);
    return 1;
  }
  std::puts("clicked");
  return 0;
}

int icon(const char* name, const char* path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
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
  if (argc != 1) {
    std::fputs("usage: quorlane-test-sni-watcher [click BUS PATH LABEL | icon BUS PATH]\n", stderr);
    return 2;
  }
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
