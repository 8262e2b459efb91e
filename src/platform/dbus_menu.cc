/*
 * Translates a tray menu into the GVariant values a menu client reads, and the client's calls into
 * replies plus a list of entries to activate. A call enters through answer(), which picks a branch
 * by method name; the layout and property branches build on menu_properties(), and clicks are
 * resolved by enabled_entry(). Nothing is remembered between calls: the menu and its revision come
 * in as arguments each time. A menu id is the entry's index plus one, so has_menu_id() must hold
 * before menu_properties() or menu_node() runs, since they index the entries unchecked.
 */
#include "platform/dbus_menu.h"

#include <gio/gio.h>

#include <algorithm>
#include <utility>

namespace quorlane::platform::dbus_menu {

namespace shell = desktop::shell;

namespace {

constexpr const char* kInterfaceXml = R"XML(
<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

// A label as dbusmenu reads it, where one underscore marks an access key and two show one.
std::string menu_label(std::string_view label) {
  // Doubles each underscore, so "a_b" goes out as "a__b" and is drawn as "a_b" with no access key.
  std::string shown;
  for (char c : label) {
    if (c == '_') shown += '_';
    shown += c;
  }
  return shown;
}

// The property names a caller asked for: all when it named none.
class Wanted {
 public:
  // With no names stored the filter lets every property through.
  Wanted() = default;
  // One name is still a filter even when it is the empty string: the list then has one element, so
  // it does not turn into "all".
  explicit Wanted(std::string_view one) : names_{std::string(one)} {}
  // "&s" borrows each name from the variant; the strings are copied here, so the caller may
  // release the variant right after.
  explicit Wanted(GVariant* names) {  // as
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names_.emplace_back(name);
  }
  bool operator()(std::string_view name) const {
    return names_.empty() || std::find(names_.begin(), names_.end(), name) != names_.end();
  }

 private:
  std::vector<std::string> names_;
};

// The upper bound is inclusive because id 0 is the root: a menu of three entries has the ids 0 to
// 3.
bool has_menu_id(const shell::TrayMenu& menu, gint32 id) {
  return id >= 0 && static_cast<std::size_t>(id) <= menu.items.size();
}

// The properties (a{sv}, floating) of menu id `id`, which `menu` has; a property at its default
// (enabled, a standard entry) is left out.
GVariant* menu_properties(const shell::TrayMenu& menu, gint32 id, const Wanted& wanted) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  // The value is built before the filter is asked, so an unwanted one is still floating here; it
  // is sunk and released, or it would leak.
  const auto add = [&](const char* name, GVariant* value) {
    if (wanted(name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const shell::TrayItem& entry = menu.items[static_cast<std::size_t>(id) - 1]; entry.id.empty()) {
    // An empty entry id is what marks a separator, and it gets a type but no label.
    add("type", g_variant_new_string("separator"));
  } else {
    add("label", g_variant_new_string(menu_label(entry.label).c_str()));
    if (!entry.enabled) add("enabled", g_variant_new_boolean(FALSE));
  }
  return g_variant_builder_end(&props);
}

// Menu id `id`, which `menu` has, as a layout node (ia{sv}av, floating): the root with its
// entries when `depth` (-1 for all) reaches them.
GVariant* menu_node(const shell::TrayMenu& menu, gint32 id, gint32 depth, const Wanted& wanted) {
  // The recursion is one level deep at most, since only id 0 gathers children. Depth 1 and depth
  // -1 therefore give the same tree: the children are called with 0 or -2 and look at neither.
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (gint32 child = 1; has_menu_id(menu, child); ++child) {
      g_variant_builder_add(&children, "v", menu_node(menu, child, depth - 1, wanted));
    }
  }
  // Both the dictionary, which is floating, and the open children builder are consumed by this
  // call, so there is nothing to release.
  return g_variant_new("(i@a{sv}av)", id, menu_properties(menu, id, wanted), &children);
}

// An empty array has no element to take its type from, so the type is named.
GVariant* no_ints() { return g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0); }

Answer no_entry(gint32 id) { return {.error = "no menu entry " + std::to_string(id)}; }

// A click on an entry activates it; on the root, a separator or a disabled entry (`id` empty),
// nothing.
void activate(Answer& answer, std::string id) {
  if (!id.empty()) answer.activated.push_back(std::move(id));
}

}  // namespace

// Parsed on the first call and kept for the life of the process; the returned pointer belongs to
// that node, so callers must not free it.
GDBusInterfaceInfo* interface_info() {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  return g_dbus_node_info_lookup_interface(node, kInterface);
}

GVariant* property(std::string_view name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// `parameters` stays the caller's and is only read. An unknown id is an error for the calls that
// name a single entry's layout, property or event, while the group calls skip it or list it and
// answer for the rest.
Answer answer(const shell::TrayMenu& menu, std::uint32_t revision, std::string_view method, GVariant* parameters) {
  if (method == "GetLayout") {
    gint32 parent = 0;
    gint32 depth = 0;
    GVariant* names = nullptr;
    // "@as" hands out a reference of its own, which can go as soon as Wanted has copied the names.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const Wanted wanted(names);
    g_variant_unref(names);
    if (!has_menu_id(menu, parent)) return no_entry(parent);
    return {.reply = g_variant_new("(u@(ia{sv}av))", revision, menu_node(menu, parent, depth, wanted))};
  }
  if (method == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const Wanted wanted(names);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    const gsize asked = g_variant_n_children(ids);
    // An empty id list asks for the whole menu: with three entries the loop runs over 0, 1, 2 and
    // 3, taking the index as the id. Otherwise the id is read from the list, and one the menu
    // lacks is passed over.
    for (gsize i = 0; i < (asked == 0 ? menu.items.size() + 1 : asked); ++i) {
      gint32 id = static_cast<gint32>(i);
      if (asked != 0) g_variant_get_child(ids, i, "i", &id);
      if (has_menu_id(menu, id)) g_variant_builder_add(&found, "(i@a{sv})", id, menu_properties(menu, id, wanted));
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    return {.reply = g_variant_new("(a(ia{sv}))", &found)};
  }
  if (method == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* value = nullptr;
    if (has_menu_id(menu, id)) {
      // The dictionary is sunk so that it can be released here; the value looked up in it carries
      // its own reference and outlives it.
      GVariant* props = g_variant_ref_sink(menu_properties(menu, id, Wanted(property)));
      value = g_variant_lookup_value(props, property, nullptr);
      g_variant_unref(props);
    }
    // Null covers an unknown id, an unknown name, and a property that menu_properties() leaves
    // out.
    if (value == nullptr) {
      return {.error = "menu entry " + std::to_string(id) + " has no property " + property};
    }
    // The looked-up value is not floating, so the reply takes a further reference and ours is
    // dropped below.
    GVariant* reply = g_variant_new("(v)", value);
    g_variant_unref(value);
    return {.reply = reply};
  }
  if (method == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!has_menu_id(menu, id)) return no_entry(id);
    Answer clicked;
    // Other events on a known entry are accepted with an empty reply and no effect.
    if (std::string_view(event) == "clicked") activate(clicked, enabled_entry(menu, id));
    return clicked;
  }
  if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder unknown;
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    Answer clicked;
    gint32 id = 0;
    const gchar* event = nullptr;
    // One unknown id does not spoil the batch: it is collected for the error list and the
    // remaining events are still handled. Two clicks on the same entry activate it twice.
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!has_menu_id(menu, id)) {
        g_variant_builder_add(&unknown, "i", id);
      } else if (std::string_view(event) == "clicked") {
        activate(clicked, enabled_entry(menu, id));
      }
    }
    g_variant_iter_free(events);
    clicked.reply = g_variant_new("(ai)", &unknown);
    return clicked;
  }
  // The menu is not built on demand, so opening it calls for no update.
  if (method == "AboutToShow") return {.reply = g_variant_new("(b)", FALSE)};
  if (method == "AboutToShowGroup") {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantBuilder unknown;
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      if (!has_menu_id(menu, id)) g_variant_builder_add(&unknown, "i", id);
    }
    g_variant_unref(ids);
    // The first array, the ids that need an update, is empty for the same reason as in
    // AboutToShow; the second holds the ids the menu lacks.
    return {.reply = g_variant_new("(@aiai)", no_ints(), &unknown)};
  }
  return {.error = "no method " + std::string(method)};
}

GVariant* entry_properties_updated(const shell::TrayMenu& menu, std::int32_t id) {
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", id, menu_properties(menu, id, Wanted()));
  return g_variant_new("(a(ia{sv})@a(ias))", &updated, g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0));
}

GVariant* layout_updated(std::uint32_t revision) { return g_variant_new("(ui)", revision, 0); }

std::int32_t menu_id_of(const shell::TrayMenu& menu, std::string_view id) {
  for (std::size_t i = 0; i < menu.items.size(); ++i) {
    // The empty id is refused, as it would otherwise match the first separator. If two entries
    // share an id, the first one is found.
    if (!id.empty() && menu.items[i].id == id) return static_cast<gint32>(i) + 1;
  }
  return -1;
}

std::string enabled_entry(const shell::TrayMenu& menu, std::int32_t id) {
  // Id 0 passes has_menu_id() but has no entry behind it, so it is turned away before the index is
  // computed.
  if (id < 1 || !has_menu_id(menu, id)) return {};
  const shell::TrayItem& entry = menu.items[static_cast<std::size_t>(id) - 1];
  return entry.enabled ? entry.id : std::string();
}

}  // namespace quorlane::platform::dbus_menu
