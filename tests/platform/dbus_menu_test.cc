// The tray's menu as dbusmenu shows it, without a bus: the layout, the properties and the events
// a panel sends, answered from the shell's menu, each answer of the type the interface's
// description declares.

#include "platform/dbus_menu.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorlane::platform {
namespace {

using desktop::shell::TrayMenu;

// Open, a separator, a disabled entry whose label holds an underscore, Quit.
TrayMenu sample() {
  return {.title = "quorlane",
          .items = {{"open", "Open"}, {"", ""}, {"restart", "Re_start", false}, {"quit", "Quit"}},
          .secondary_target = "open"};
}

// The text of a value, with its types where the text alone does not tell them; takes `value`.
std::string text(GVariant* value) {
  GVariant* held = g_variant_ref_sink(value);
  gchar* printed = g_variant_print(held, TRUE);
  std::string out(printed);
  g_free(printed);
  g_variant_unref(held);
  return out;
}

// The signature of a method's arguments in one direction, as a tuple: "(ia{sv})".
std::string signature(GDBusArgInfo** args) {
  std::string out = "(";
  for (GDBusArgInfo** arg = args; arg != nullptr && *arg != nullptr; ++arg) out += (*arg)->signature;
  return out + ")";
}

struct Reply {
  std::string value;  // the reply's text; empty for a refusal
  std::string error;
  std::vector<std::string> activated;
};

// Calls `method` with `parameters` (taken), checked against the interface's description: the
// parameters are of the method's input signature and the reply of its output signature.
Reply call(std::string_view method, GVariant* parameters, const TrayMenu& menu = sample()) {
  const GDBusMethodInfo* info =
      g_dbus_interface_info_lookup_method(dbus_menu::interface_info(), std::string(method).c_str());
  EXPECT_NE(info, nullptr) << method;
  GVariant* held = g_variant_ref_sink(parameters);
  if (info != nullptr) {
    EXPECT_EQ(g_variant_get_type_string(held), signature(info->in_args)) << method;
  }
  dbus_menu::Answer answer = dbus_menu::answer(menu, 7, method, held);
  g_variant_unref(held);
  Reply reply{.value = {}, .error = answer.error, .activated = answer.activated};
  if (answer.error.empty()) {
    GVariant* value = answer.reply != nullptr ? answer.reply : g_variant_new_tuple(nullptr, 0);
    if (info != nullptr) {
      EXPECT_EQ(g_variant_get_type_string(value), signature(info->out_args)) << method;
    }
    reply.value = text(value);
  } else {
    EXPECT_EQ(answer.reply, nullptr) << method;
  }
  return reply;
}

GVariant* layout_of(gint32 parent, gint32 depth, std::vector<const char*> names = {}) {
  names.push_back(nullptr);
  return g_variant_new("(ii^as)", parent, depth, names.data());
}

TEST(DbusMenu, TheLayoutShowsEveryEntryInOrderWithItsState) {
  // Separators by type, a disabled entry by "enabled" false, an underscore doubled; the default
  // states left out.
  EXPECT_EQ(call("GetLayout", layout_of(0, -1)).value,
            "(uint32 7, (0, {'children-display': <'submenu'>}, ["
            "<(1, {'label': <'Open'>}, @av [])>, "
            "<(2, {'type': <'separator'>}, @av [])>, "
            "<(3, {'label': <'Re__start'>, 'enabled': <false>}, @av [])>, "
            "<(4, {'label': <'Quit'>}, @av [])>]))");
}

TEST(DbusMenu, TheLayoutGoesAsDeepAndNamesWhatIsAskedFor) {
  struct Case {
    const char* name;
    GVariant* parameters;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"the root alone", layout_of(0, 0), "(uint32 7, (0, {'children-display': <'submenu'>}, @av []))", ""},
      {"one level, labels only", layout_of(0, 1, {"label"}),
       "(uint32 7, (0, @a{sv} {}, [<(1, {'label': <'Open'>}, @av [])>, <(2, @a{sv} {}, @av [])>, "
       "<(3, {'label': <'Re__start'>}, @av [])>, <(4, {'label': <'Quit'>}, @av [])>]))",
       ""},
      {"an entry", layout_of(3, -1, {"enabled", "type"}), "(uint32 7, (3, {'enabled': <false>}, @av []))", ""},
      {"an id the menu has not", layout_of(5, -1), "", "no menu entry 5"},
      {"a negative id", layout_of(-1, -1), "", "no menu entry -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = call("GetLayout", c.parameters);
    EXPECT_EQ(reply.value, c.value);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_TRUE(reply.activated.empty());
  }
}

TEST(DbusMenu, PropertiesAreGivenForTheIdsTheMenuHas) {
  EXPECT_EQ(call("GetGroupProperties", g_variant_new("(@ai^as)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                     std::vector<const char*>{"label", nullptr}.data()))
                .value,
            "([(0, @a{sv} {}), (1, {'label': <'Open'>}), (2, {}), (3, {'label': <'Re__start'>}), "
            "(4, {'label': <'Quit'>})],)");
  const gint32 ids[] = {4, 9, 2, -1};
  EXPECT_EQ(call("GetGroupProperties",
                 g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 4, sizeof(gint32)),
                               std::vector<const char*>{nullptr}.data()))
                .value,
            "([(4, {'label': <'Quit'>}), (2, {'type': <'separator'>})],)");

  struct Case {
    gint32 id;
    const char* property;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {1, "label", "(<'Open'>,)", ""},
      {3, "enabled", "(<false>,)", ""},
      {0, "children-display", "(<'submenu'>,)", ""},
      // A property at its default is not there to give.
      {1, "enabled", "", "menu entry 1 has no property enabled"},
      {2, "label", "", "menu entry 2 has no property label"},
      {9, "label", "", "menu entry 9 has no property label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.property);
    const Reply reply = call("GetProperty", g_variant_new("(is)", c.id, c.property));
    EXPECT_EQ(reply.value, c.value);
    EXPECT_EQ(reply.error, c.error);
  }
}

GVariant* event(gint32 id, const char* name) {
  return g_variant_new("(isvu)", id, name, g_variant_new_string(""), 0u);
}

TEST(DbusMenu, AClickActivatesAnEnabledEntryOnly) {
  struct Case {
    gint32 id;
    const char* event;
    std::vector<std::string> activated;
    std::string error;
  };
  const Case cases[] = {
      {1, "clicked", {"open"}, ""},
      {4, "clicked", {"quit"}, ""},
      {3, "clicked", {}, ""},  // disabled
      {2, "clicked", {}, ""},  // a separator
      {0, "clicked", {}, ""},  // the root
      {1, "hovered", {}, ""},
      {7, "clicked", {}, "no menu entry 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.event);
    const Reply reply = call("Event", event(c.id, c.event));
    EXPECT_EQ(reply.activated, c.activated);
    EXPECT_EQ(reply.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(reply.value, "()");
    }
  }

  // A group: each click in order; the ids the menu has not come back, the rest still act.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (auto [id, name] : {std::pair{4, "clicked"}, {9, "clicked"}, {3, "clicked"}, {1, "hovered"}, {1, "clicked"}}) {
    g_variant_builder_add_value(&events, event(id, name));
  }
  const Reply group = call("EventGroup", g_variant_new("(a(isvu))", &events));
  EXPECT_EQ(group.value, "([9],)");
  EXPECT_EQ(group.activated, (std::vector<std::string>{"quit", "open"}));
}

TEST(DbusMenu, NothingNeedsUpdatingBeforeItShows) {
  EXPECT_EQ(call("AboutToShow", g_variant_new("(i)", 1)).value, "(false,)");
  const gint32 ids[] = {0, 9, 4, -2};
  EXPECT_EQ(call("AboutToShowGroup",
                 g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids, 4, sizeof(gint32))))
                .value,
            "(@ai [], [9, -2])");
}

TEST(DbusMenu, TheInterfaceIsAnsweredAsItIsDescribed) {
  GDBusInterfaceInfo* info = dbus_menu::interface_info();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->name, dbus_menu::kInterface);

  // Every method described is answered.
  std::vector<std::string> methods;
  for (GDBusMethodInfo** method = info->methods; *method != nullptr; ++method) methods.emplace_back((*method)->name);
  EXPECT_EQ(methods, (std::vector<std::string>{"GetLayout", "GetGroupProperties", "GetProperty", "Event", "EventGroup",
                                               "AboutToShow", "AboutToShowGroup"}));

  // Every property, of its type; none other.
  std::vector<std::string> properties;
  for (GDBusPropertyInfo** property = info->properties; *property != nullptr; ++property) {
    GVariant* value = dbus_menu::property((*property)->name);
    ASSERT_NE(value, nullptr) << (*property)->name;
    EXPECT_STREQ(g_variant_get_type_string(value), (*property)->signature) << (*property)->name;
    properties.push_back(std::string((*property)->name) + " " + text(value));
  }
  EXPECT_EQ(properties, (std::vector<std::string>{"Version uint32 3", "TextDirection 'ltr'", "Status 'normal'",
                                                  "IconThemePath @as []"}));
  EXPECT_EQ(dbus_menu::property("Label"), nullptr);

  // A changed entry's signals, of the signals' types.
  TrayMenu menu = sample();
  menu.items[2].enabled = true;
  const auto signal_signature = [&](const char* name) {
    const GDBusSignalInfo* signal = g_dbus_interface_info_lookup_signal(info, name);
    return signal != nullptr ? signature(signal->args) : std::string("none");
  };
  GVariant* updated = g_variant_ref_sink(dbus_menu::entry_properties_updated(menu, 3));
  EXPECT_EQ(g_variant_get_type_string(updated), signal_signature("ItemsPropertiesUpdated"));
  EXPECT_EQ(text(updated), "([(3, {'label': <'Re__start'>})], @a(ias) [])");
  GVariant* layout = g_variant_ref_sink(dbus_menu::layout_updated(8));
  EXPECT_EQ(g_variant_get_type_string(layout), signal_signature("LayoutUpdated"));
  EXPECT_EQ(text(layout), "(uint32 8, 0)");
  g_variant_unref(updated);
  g_variant_unref(layout);
}

TEST(DbusMenu, EntriesAreFoundByTheirIds) {
  const TrayMenu menu = sample();
  EXPECT_EQ(dbus_menu::menu_id_of(menu, "open"), 1);
  EXPECT_EQ(dbus_menu::menu_id_of(menu, "quit"), 4);
  EXPECT_EQ(dbus_menu::menu_id_of(menu, ""), -1);  // not the separator
  EXPECT_EQ(dbus_menu::menu_id_of(menu, "settings"), -1);
  EXPECT_EQ(dbus_menu::enabled_entry(menu, 1), "open");
  for (gint32 id : {0, 2, 3, 5, -1}) EXPECT_EQ(dbus_menu::enabled_entry(menu, id), "") << id;
}

}  // namespace
}  // namespace quorlane::platform
