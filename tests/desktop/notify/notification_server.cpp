#include "notification_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace vn::test {

PrivateBus::PrivateBus() {
    // Our own configuration: no service activation, so nothing but the test's fake ever answers.
    auto config = dir_ / "bus.conf";
    write_file(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" +
                   (dir_ / "bus").string() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string config_arg = "--config-file=" + config.string();
    std::vector<std::string> args = {"dbus-daemon", config_arg, "--nofork", "--nopidfile", "--print-address=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    // The printed address says the bus is listening.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) address_ = line.substr(0, nl);
}

PrivateBus::~PrivateBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

BusClient::BusClient(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
}

void BusClient::start_loop() {
    thread_ = std::thread([ctx = context_, loop = loop_] {
        g_main_context_push_thread_default(ctx);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(ctx);
    });
}

BusClient::~BusClient() {
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (!thread_.joinable()) {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        return;
    }
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="NotificationReplied"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities)
    : client_(address), capabilities_(std::move(capabilities)) {
    GDBusConnection* c = client_.connection();
    if (!c) {
        client_.start_loop();
        return;
    }
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) throw std::runtime_error(error->message);
    static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_method, nullptr, nullptr, {}};
    // Method calls are dispatched in the thread-default context of the registering thread: the loop's.
    g_main_context_push_thread_default(client_.context());
    registration_ = g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", node->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    g_main_context_pop_thread_default(client_.context());
    g_dbus_node_info_unref(node);
    g_clear_error(&error);
    client_.start_loop();
    GVariant* reply = g_dbus_connection_call_sync(
        c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply) {
        std::uint32_t result = 0;
        g_variant_get(reply, "(u)", &result);
        owns_name_ = registration_ != 0 && result == 1;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
}

FakeNotificationServer::~FakeNotificationServer() {
    if (registration_) g_dbus_connection_unregister_object(client_.connection(), registration_);
}

void FakeNotificationServer::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                       gpointer user_data) {
    auto* self = static_cast<FakeNotificationServer*>(user_data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        for (const auto& c : self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    NotifyCall call;
    const gchar *app, *icon, *summary, *body;
    GVariantIter *actions, *hints;
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon, &summary, &body, &actions,
                  &hints, &call.expire_timeout);
    call.app_name = app;
    call.app_icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* s = nullptr;
    while (g_variant_iter_next(actions, "&s", &s)) call.actions.emplace_back(s);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) call.string_hints[key] = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
        std::lock_guard lock(self->mutex_);
        call.assigned_id = self->next_id_++;
        self->calls_.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.assigned_id));
}

std::vector<NotifyCall> FakeNotificationServer::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeNotificationServer::emit(const char* name, GVariant* parameters) {
    GError* error = nullptr;
    g_dbus_connection_emit_signal(client_.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", name, parameters, &error);
    g_clear_error(&error);
    g_dbus_connection_flush_sync(client_.connection(), nullptr, nullptr);
}

void FakeNotificationServer::emit_action(std::uint32_t id, const std::string& key) {
    emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}
void FakeNotificationServer::emit_replied(std::uint32_t id, const std::string& text) {
    emit("NotificationReplied", g_variant_new("(us)", id, text.c_str()));
}
void FakeNotificationServer::emit_closed(std::uint32_t id, std::uint32_t reason) {
    emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace vn::test
