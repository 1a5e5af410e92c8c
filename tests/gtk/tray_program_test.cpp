// The real program on the desktop: without "--shell" and with a display it opens the GTK shell, shows
// its tray icon with the three items, and "Beenden", chosen through the tray's D-Bus menu as a desktop's
// panel chooses it, ends it with exit code 0.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "desktop_session.h"

namespace vn::test {
namespace {

// Makes one blocking call, limited to 30 seconds, and has GLib check the answer against
// reply_type. A failure is recorded as a test failure here and returned as null, so callers need
// no message of their own. Floating args are consumed; a reply belongs to the caller, who must
// unref it.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << method << ": " << (error ? error->message : "no reply");
        if (error) g_error_free(error);
    }
    return reply;
}

// Asks the bus daemon which process owns the connection; 0 means the call failed and has already
// been recorded.
std::uint32_t pid_of(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!reply) return 0;
    std::uint32_t pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

// The menu's top-level items as (id, label), in order.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& dest, const std::string& menu) {
    std::vector<std::pair<int, std::string>> items;
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and the empty name list asks
    // for all properties.
    GVariant* reply = call(bus, dest, menu, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!reply) return items;
    // Child 0 of the reply is the layout's revision. Child 1 is the root item as (id, properties,
    // children), so its child 2 is the list wanted.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child is wrapped in a variant and has to be unwrapped before its tuple can be read.
        // The two "@" formats hand out new references, which are released at the end of the round.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* grand = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
        const gchar* label = nullptr;
        // "&s" borrows the text from props, so it is copied into items before props is released.
        // An item without a label gets an empty one.
        g_variant_lookup(props, "label", "&s", &label);
        items.emplace_back(id, label ? label : "");
        g_variant_unref(props);
        g_variant_unref(grand);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
}

TEST(DesktopProgram, TheTraysQuitItemEndsTheProgramWithZero) {
    auto& session = DesktopSession::get();
    ProgramHome home;
    home.bus = session.bus_address();
    auto env = home.env();
    env.push_back("LSAN_OPTIONS=suppressions=" VARNELO_TEST_SOURCE_DIR "/gtk/lsan.supp");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" VARNELO_TEST_SOURCE_DIR "/gtk/ubsan.supp");
    ChildProcess program({binary_path()}, env);  // no "--shell": the display decides

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    auto pid = std::uint32_t(program.pid());
    std::pair<std::string, std::string> item;
    ASSERT_TRUE(session.wait_tray([&](const auto& items) {
        // An entry is a pair of bus name and object path. Entries registered by this test's own
        // connection are passed over, since they are not the program's.
        for (const auto& i : items)
            if (i.first != g_dbus_connection_get_unique_name(bus)) item = i;
        return !item.first.empty();
    })) << "the program showed no tray icon";
    // Ties the icon to the process started above before anything is clicked in its menu.
    ASSERT_EQ(pid_of(bus, item.first), pid);

    GVariant* menu = call(bus, item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_TRUE(menu);
    GVariant* path = nullptr;
    g_variant_get(menu, "(v)", &path);
    std::string menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    g_variant_unref(menu);

    auto items = menu_items(bus, item.first, menu_path);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].second, "Varnelo Mail öffnen");
    EXPECT_EQ(items[1].second, "Neue Mail");
    EXPECT_EQ(items[2].second, "Beenden");
    // The click uses the id the menu itself reported. The program has to answer the call before it
    // quits, or the reply is null and the assertion below fails.
    GVariant* done = call(bus, item.first, menu_path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", items[2].first, "clicked", g_variant_new_int32(0), 0u), "()");
    ASSERT_TRUE(done);
    g_variant_unref(done);
    g_object_unref(bus);

    while (program.read_line()) {
    }  // the program writes nothing under the GTK shell: its output ends when it does
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace vn::test
