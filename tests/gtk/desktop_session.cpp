#include "desktop_session.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "api/events.h"
#include "common/runtime.h"
#include "shell/startup.h"
#include "shell/ui_scheme.h"
#include "state/state.h"

// GTK, fontconfig and the engine keep some allocations for the life of the process; the suppression
// file names those libraries only, so that leaks of the program's own code are still reported.
// The same holds for one dynamic-type check inside the engine's JavaScript library (ubsan.supp).
extern "C" const char* __lsan_default_options() { return "suppressions=" VARNELO_TEST_SOURCE_DIR "/gtk/lsan.supp"; }
extern "C" const char* __ubsan_default_options() { return "suppressions=" VARNELO_TEST_SOURCE_DIR "/gtk/ubsan.supp"; }

namespace vn::test {

namespace {


const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* item = nullptr;
        g_variant_get(parameters, "(&s)", &item);
        static_cast<DesktopSession*>(data)->tray_registered(sender, item ? item : "");
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
}

// The stand-in watcher on the session bus; its calls arrive on the shell's loop.
bool serve_watcher(DesktopSession* session, std::string& error) {
    GError* e = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (!bus) {
        error = e ? e->message : "no bus";
        return false;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{watcher_call, watcher_property, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, session, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    if (!reply) {
        error = e ? e->message : "RequestName";
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

DesktopSession& DesktopSession::get() {
    static DesktopSession* session = [] {
        auto* s = new DesktopSession;
        ::testing::AddGlobalTestEnvironment(s);  // gtest owns it from here on
        return s;
    }();
    return *session;
}

// Registered before main runs, so that every test finds the desktop ready.
[[maybe_unused]] static DesktopSession& registered = DesktopSession::get();

void DesktopSession::SetUp() {
    ASSERT_TRUE(server_.ok()) << server_.error();
    xvfb_ = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                    "1400x1000x24", "-nolisten", "tcp", "-noreset"});
    auto display = xvfb_->read_line(kEngineWait);
    ASSERT_TRUE(display && !display->empty()) << "Xvfb gave no display";
    // A bus without service activation: nothing the desktop libraries ask for is started behind the test.
    write_file(root_ / "bus.conf", "<busconfig><type>session</type><listen>unix:path=" + (root_ / "bus").string() +
                                       "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--config-file=" + (root_ / "bus.conf").string(), "--print-address=1"});
    auto address = bus_->read_line(kEngineWait);
    ASSERT_TRUE(address && !address->empty()) << "dbus-daemon gave no address";
    bus_address_ = *address;

    // The program's folders, its trust in the fake server and the desktop, as the real program gets them.
    home_ = std::make_unique<ProgramHome>();
    home_->bus = bus_address_;
    home_->serve_from(server_);
    for (const auto& entry : home_->env()) {
        auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    setenv("XDG_CACHE_HOME", (home_->root / "cache").c_str(), 1);
    setenv("DISPLAY", (":" + *display).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on the private session

    std::promise<Status> ready;
    auto ready_future = ready.get_future();
    runtime_ = std::make_shared<Runtime>();
    loop_ = std::thread([this, &ready] {
        platform::GtkShellOptions options;
        options.download_folder = download_folder();
        options.trust_roots = platform::environment_trust_roots();  // the fake server's CA, as the program has it
        auto made = platform::GtkShell::create(options);
        if (!made) return ready.set_value(std::unexpected(made.error()));
        shell_ = *made;
        shell_->manage<Runtime>(runtime_);
        // The program's own scheme handler, with every exchange recorded on the way.
        shell_->register_scheme(shell::kUiScheme, [this](platform::SchemeRequest request, platform::SchemeResponder respond) {
            auto exchange = std::make_shared<SchemeExchange>();
            exchange->request = request;
            {
                std::lock_guard lock(mutex_);
                exchanges_.push_back(exchange);
            }
            shell::spawn_ui_request(*shell_, std::move(request), [this, exchange, respond](platform::SchemeResponse r) {
                {
                    std::lock_guard lock(mutex_);
                    exchange->status = r.status;
                }
                respond(std::move(r));
            });
        });
        std::string watcher_error;
        bool watching = serve_watcher(this, watcher_error);
        shell_->run([&] {
            if (!watching) return ready.set_value(fail_coded(ErrorKind::internal, "watcher", watcher_error));
            shell::StartupPlatform platform;
            platform.launcher = launcher_;
            platform.file_revealer = revealer_;
            platform.download_folder = [this]() -> std::optional<std::filesystem::path> { return download_folder(); };
            ready.set_value(shell::setup_app(*shell_, {"varnelo-mail"}, std::move(platform), shell::program_duties()));
        });
    });
    if (ready_future.wait_for(kEngineWait) != std::future_status::ready) FAIL() << "the shell did not start";
    auto set = ready_future.get();
    ASSERT_TRUE(set) << set.error().text();
}

void DesktopSession::TearDown() {
    // Under load the engine's own shutdown has been seen to wait for ever inside the engine after every
    // test had run (in the loop's end or in releasing the engine); the test program then ends with the
    // tests' outcome instead of hanging to its limit.
    // The display and the bus share the test's output: they go too, else the test's runner would wait
    // for that output to close.
    std::promise<void> finished;
    std::vector<pid_t> helpers;
    for (const auto* child : {xvfb_.get(), bus_.get()})
        if (child && child->pid() > 0) helpers.push_back(child->pid());
    std::thread guard([ended = finished.get_future(), helpers] {
        if (ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
        std::fprintf(stderr, "the engine did not shut down within 60 s; ending with the tests' outcome\n");
        std::fflush(nullptr);
        for (pid_t pid : helpers) kill(pid, SIGKILL);
        std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1);
    });
    if (shell_) shell_->exit(0);
    if (loop_.joinable()) loop_.join();
    runtime_->shutdown();
    shell_.reset();
    bus_.reset();
    xvfb_.reset();
    finished.set_value();
    guard.join();
}

bool DesktopSession::background() { return shell_->state<State>()->background.load(); }

void DesktopSession::push_app_event(json event) { vn::push_app_event(*shell_->state<State>(), std::move(event)); }

std::vector<SchemeExchange> DesktopSession::exchanges(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::vector<SchemeExchange> out;
    for (const auto& e : exchanges_)
        if (e->request.uri.find(part) != std::string::npos) out.push_back(*e);
    return out;
}

void DesktopSession::tray_registered(std::string sender, std::string item) {
    {
        std::lock_guard lock(mutex_);
        tray_items_.emplace_back(std::move(sender), std::move(item));
    }
    changed_.notify_all();
}

std::vector<std::pair<std::string, std::string>> DesktopSession::tray_items() {
    std::lock_guard lock(mutex_);
    return tray_items_;
}

bool DesktopSession::wait_tray(const std::function<bool(const std::vector<std::pair<std::string, std::string>>&)>& pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEngineWait, [&] { return pred(tray_items_); });
}

}  // namespace vn::test
