// The freedesktop notifier against a fake notification server on a private bus of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "desktop/notifications.h"
#include "notification_server.h"

using namespace vn;
using namespace vn::test;
using platform::NotificationActivation;

namespace {

// Collects what the notifier reports, and waits for it.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NotificationActivation> activations;
    std::vector<std::string> closed;

    platform::NotificationCallbacks callbacks() {
        return {[this](const NotificationActivation& a) {
                    std::lock_guard lock(mutex);
                    activations.push_back(a);
                    changed.notify_all();
                },
                [this](const std::string& id) {
                    std::lock_guard lock(mutex);
                    closed.push_back(id);
                    changed.notify_all();
                }};
    }
    bool wait(size_t n_activations, size_t n_closed = 0) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return activations.size() >= n_activations && closed.size() >= n_closed;
        });
    }
};

platform::Notification notification(std::string id, std::string title, std::string body, bool buttons) {
    platform::Notification n;
    n.id = std::move(id);
    n.title = std::move(title);
    n.body = std::move(body);
    if (buttons) n.actions = {{"reply", "Antworten"}, {"archive", "Archivieren"}};
    return n;
}

class DbusNotifierTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
    PrivateBus bus;
};

}  // namespace

TEST_F(DbusNotifierTest, NotifyCarriesTitleEscapedBodyAndButtons) {
    FakeNotificationServer server(bus.address(), {"actions", "body", "body-markup"});
    ASSERT_TRUE(server.owns_name());
    platform::DbusNotifier notifier(bus.address());
    Reports reports;
    ASSERT_TRUE(notifier.show(notification("m1", "Tom & <Jerry>", "<b>fett</b> & 'so'", true), reports.callbacks()));
    ASSERT_TRUE(notifier.show(notification("m2", "Ohne Knöpfe", "x", false), reports.callbacks()));

    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Varnelo Mail");
    EXPECT_EQ(calls[0].replaces_id, 0u);  // every notification is a new one
    EXPECT_EQ(calls[0].summary, "Tom & <Jerry>");  // the summary is never markup
    EXPECT_EQ(calls[0].body, "&lt;b&gt;fett&lt;/b&gt; &amp; 'so'");
    EXPECT_EQ(calls[0].actions,
              (std::vector<std::string>{"default", "Öffnen", "reply", "Antworten", "archive", "Archivieren"}));
    EXPECT_EQ(calls[0].string_hints.at("desktop-entry"), "com.varnelo.mail");
    EXPECT_EQ(calls[0].expire_timeout, -1);
    EXPECT_EQ(calls[1].actions, (std::vector<std::string>{"default", "Öffnen"}));
}

TEST_F(DbusNotifierTest, BodyGoesUnchangedToAServerThatReadsNoMarkup) {
    FakeNotificationServer server(bus.address(), {"actions", "body"});
    ASSERT_TRUE(server.owns_name());
    platform::DbusNotifier notifier(bus.address());
    Reports reports;
    // Text that is no valid UTF-8 cannot travel over D-Bus as it is.
    ASSERT_TRUE(notifier.show(notification("m1", std::string("a\xff") + '\0' + "b", "<b> & 'so'", false),
                              reports.callbacks()));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "<b> & 'so'");
    EXPECT_EQ(calls[0].summary, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST_F(DbusNotifierTest, SignalsComeBackAsTheNoticeIdAndItsAction) {
    FakeNotificationServer server(bus.address(), {"actions", "body-markup"});
    ASSERT_TRUE(server.owns_name());
    platform::DbusNotifier notifier(bus.address());
    Reports reports;
    ASSERT_TRUE(notifier.show(notification("msg-1", "t", "b", true), reports.callbacks()));
    ASSERT_TRUE(notifier.show(notification("msg-2", "t", "b", true), reports.callbacks()));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 2u);
    std::uint32_t first = calls[0].assigned_id, second = calls[1].assigned_id;

    server.emit_action(first, "default");
    server.emit_action(second, "reply");
    server.emit_action(first, "archive");
    server.emit_replied(second, "Danke!");
    server.emit_action(first, "something-else");
    ASSERT_TRUE(reports.wait(5));
    std::vector<NotificationActivation> want = {{"msg-1", "open", std::nullopt},
                                                {"msg-2", "reply", std::nullopt},
                                                {"msg-1", "archive", std::nullopt},
                                                {"msg-2", "reply", "Danke!"},
                                                {"msg-1", "open", std::nullopt}};
    EXPECT_EQ(reports.activations, want);

    // Closed: reported once, and later signals about that number are no longer ours.
    server.emit_closed(first, 2);
    server.emit_action(first, "reply");
    server.emit_action(999, "reply");  // another program's notification
    server.emit_action(second, "archive");
    ASSERT_TRUE(reports.wait(6, 1));
    EXPECT_EQ(reports.closed, (std::vector<std::string>{"msg-1"}));
    EXPECT_EQ(reports.activations.size(), 6u);
    EXPECT_EQ(reports.activations.back(), (NotificationActivation{"msg-2", "archive", std::nullopt}));
}

TEST_F(DbusNotifierTest, SignalsFromAnyoneButTheServerAreIgnored) {
    FakeNotificationServer server(bus.address(), {"actions"});
    ASSERT_TRUE(server.owns_name());
    platform::DbusNotifier notifier(bus.address());
    Reports reports;
    ASSERT_TRUE(notifier.show(notification("msg-1", "t", "b", true), reports.callbacks()));
    std::uint32_t nid = server.calls().at(0).assigned_id;

    BusClient impostor(bus.address());
    ASSERT_NE(impostor.connection(), nullptr);
    g_dbus_connection_emit_signal(impostor.connection(), nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", nid, "archive"), nullptr);
    g_dbus_connection_flush_sync(impostor.connection(), nullptr, nullptr);
    server.emit_action(nid, "reply");
    ASSERT_TRUE(reports.wait(1));
    EXPECT_EQ(reports.activations, (std::vector<NotificationActivation>{{"msg-1", "reply", std::nullopt}}));
}

TEST_F(DbusNotifierTest, NoServerOrNoBusIsAFailureNotACrash) {
    platform::DbusNotifier notifier(bus.address());
    Reports reports;
    auto none = notifier.show(notification("m", "t", "b", false), reports.callbacks());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "notify");
    EXPECT_TRUE(none.error().is(ErrorKind::network));

    // A server that comes later is found by the same notifier, and what it reads is learnt then.
    FakeNotificationServer server(bus.address(), {"actions"});
    ASSERT_TRUE(server.owns_name());
    EXPECT_TRUE(notifier.show(notification("m", "t", "a & b", false), reports.callbacks()));
    ASSERT_EQ(server.calls().size(), 1u);
    EXPECT_EQ(server.calls()[0].body, "a & b");

    TempDir dir;
    platform::DbusNotifier nowhere("unix:path=" + (dir / "no-bus").string());
    auto no_bus = nowhere.show(notification("m", "t", "b", false), reports.callbacks());
    ASSERT_FALSE(no_bus);
    EXPECT_EQ(no_bus.error().code, "no_bus");
}

TEST_F(DbusNotifierTest, AToastClickArrivesAsANotificationEvent) {
    FakeNotificationServer server(bus.address(), {"actions", "body-markup"});
    ASSERT_TRUE(server.owns_name());
    platform::DbusNotifier notifier(bus.address());
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> events;
    int forward = 0;
    auto callback = desktop::make_notification_action_callback(
        {[&](json e) {
             std::lock_guard lock(mutex);
             events.push_back(std::move(e));
             changed.notify_all();
         },
         [&] {
             std::lock_guard lock(mutex);
             ++forward;
         }});

    desktop::show_toast(notifier, callback, Notice{"outbox-7", "Neue Mail", "Von <Anna>", true, "Antworten", "Archiv"});
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "Von &lt;Anna&gt;");
    EXPECT_EQ(calls[0].actions,
              (std::vector<std::string>{"default", "Öffnen", "reply", "Antworten", "archive", "Archiv"}));
    server.emit_action(calls[0].assigned_id, "default");
    server.emit_action(calls[0].assigned_id, "archive");
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= 2; }));
    EXPECT_EQ(dump_json(events[0]), R"({"action":"open","id":"outbox-7","kind":"notification"})");
    EXPECT_EQ(dump_json(events[1]), R"({"action":"archive","id":"outbox-7","kind":"notification"})");
    EXPECT_EQ(forward, 1);
}
