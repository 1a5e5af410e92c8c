// A private D-Bus message bus of the test's own and a small notification server on it that records what it
// is asked and sends the signals the test wants.
#pragma once
#include <gio/gio.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace vn::test {

// dbus-daemon listening on a socket in a fresh folder; stopped on destruction.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    const std::string& address() const { return address_; }  // empty when the bus did not start

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// A GDBus connection to the bus whose callbacks run on a loop thread of its own, once `start_loop` started it
// (register objects before: their calls are dispatched in the context that was the thread default then).
class BusClient {
public:
    explicit BusClient(const std::string& address);
    void start_loop();
    ~BusClient();
    GDBusConnection* connection() const { return connection_; }
    GMainContext* context() const { return context_; }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    GDBusConnection* connection_ = nullptr;
};

struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> string_hints;
    std::int32_t expire_timeout = 0;
    std::uint32_t assigned_id = 0;
};

class FakeNotificationServer {
public:
    FakeNotificationServer(const std::string& address, std::vector<std::string> capabilities);
    ~FakeNotificationServer();
    bool owns_name() const { return owns_name_; }

    std::vector<NotifyCall> calls() const;
    void emit_action(std::uint32_t id, const std::string& key);
    void emit_replied(std::uint32_t id, const std::string& text);
    void emit_closed(std::uint32_t id, std::uint32_t reason);

private:
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data);
    void emit(const char* name, GVariant* parameters);

    BusClient client_;
    std::vector<std::string> capabilities_;
    guint registration_ = 0;
    bool owns_name_ = false;
    mutable std::mutex mutex_;
    std::vector<NotifyCall> calls_;
    std::uint32_t next_id_ = 41;
};

}  // namespace vn::test
