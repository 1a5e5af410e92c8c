// The event queue and the desktop hooks slot: order, draining, the wake-up outside the lock, and
// producers racing a take.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "api/events.h"
#include "common/runtime.h"
#include "recording_hooks.h"
#include "state/state.h"

namespace vn::test {
namespace {

// The queue needs nothing of State but its two slots.
class EventsTest : public ::testing::Test {
protected:
    void SetUp() override { install_desktop_hooks(*state_, hooks_); }

    std::shared_ptr<State> state_ = std::make_shared<State>(Policies{}, nullptr);
    std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
    Runtime rt_{1, 1};
};

AppEvent changed(int n) { return json{{"kind", "changed"}, {"n", n}}; }

TEST_F(EventsTest, PushedEventsAreTakenOnceOldestFirst) {
    EXPECT_TRUE(take_app_events(*state_).empty());
    push_app_event(*state_, changed(1));
    push_app_event(*state_, json{{"kind", "compose"}, {"to", json::array({"a@example.org"})}, {"subject", "Hallo"}});
    auto taken = take_app_events(*state_);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], changed(1));
    EXPECT_EQ(taken[1]["subject"], "Hallo");
    EXPECT_TRUE(take_app_events(*state_).empty());
}

TEST_F(EventsTest, EveryPushWakesThePageAfterTheQueueIsFree) {
    // The wake-up takes the queue itself, as the page's "/app/events" would: were the lock still held, it
    // would never return.
    std::vector<AppEvent> seen_in_signal;
    hooks_->on_signal = [&] {
        for (auto& e : take_app_events(*state_)) seen_in_signal.push_back(std::move(e));
    };
    push_app_event(*state_, changed(1));
    push_app_event(*state_, changed(2));
    EXPECT_EQ(hooks_->signals.load(), 2);
    ASSERT_EQ(seen_in_signal.size(), 2u);
    EXPECT_EQ(seen_in_signal[1], changed(2));
}

TEST_F(EventsTest, WithTheInertSetEventsWaitWithoutASignal) {
    auto state = std::make_shared<State>(Policies{}, nullptr);
    auto inert = get_desktop_hooks(*state);
    EXPECT_NE(dynamic_cast<InertDesktopHooks*>(inert.get()), nullptr);
    push_app_event(*state, changed(1));
    EXPECT_EQ(take_app_events(*state), std::vector<AppEvent>{changed(1)});

    // A reference taken before the desktop set is installed stays the inert set for that call.
    install_desktop_hooks(*state, hooks_);
    EXPECT_EQ(get_desktop_hooks(*state).get(), hooks_.get());
    EXPECT_NE(dynamic_cast<InertDesktopHooks*>(inert.get()), nullptr);
}

TEST_F(EventsTest, InertHooksAnswerTheirFixedValues) {
    InertDesktopHooks hooks;
    hooks.show_toast(Notice{"id", "Titel", "Text", true, "Antworten", "Archivieren"});
    hooks.set_taskbar_badge(5);
    hooks.set_autostart(true);
    hooks.make_default_mail_client();
    hooks.spawn_open_external("https://example.org/");
    hooks.set_all_window_titles("mail.example");
    hooks.clear_all_browsing_data();
    hooks.signal_app_events();
    EXPECT_TRUE(hooks.notification_permission());
    EXPECT_FALSE(hooks.is_autostart_enabled());
    EXPECT_FALSE(hooks.is_default_mail_client());
    // The pending operations outlive the hooks object they came from.
    asio::awaitable<json> check = std::make_unique<InertDesktopHooks>()->start_update_check("vorab");
    asio::awaitable<json> install = std::make_unique<InertDesktopHooks>()->start_update_install();
    EXPECT_EQ(dump_json(block_on(rt_, std::move(check))), R"({"available":false})");
    EXPECT_EQ(dump_json(block_on(rt_, std::move(install))), R"({"ok":false})");
}

TEST_F(EventsTest, PushesRacingTakesAreNeverLostNorDoubled) {
    // Together no more than the list keeps, so that only the race could lose an event.
    constexpr int kProducers = 4, kEach = static_cast<int>(kMaxPendingEvents) / kProducers;
    std::vector<std::thread> producers;
    std::atomic<bool> done{false};
    std::multiset<int> taken;
    std::thread consumer([&] {
        while (!done) {
            for (auto& e : take_app_events(*state_)) taken.insert(e["n"].get<int>());
        }
    });
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) push_app_event(*state_, changed(p * kEach + i));
        });
    for (auto& t : producers) t.join();
    done = true;
    consumer.join();
    for (auto& e : take_app_events(*state_)) taken.insert(e["n"].get<int>());
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kProducers * kEach));
    int expected = 0;
    for (int n : taken) EXPECT_EQ(n, expected++);
    EXPECT_EQ(hooks_->signals.load(), kProducers * kEach);
}

TEST_F(EventsTest, OneProducersEventsKeepTheirOrder) {
    std::thread producer([&] {
        for (int i = 0; i < 500; ++i) push_app_event(*state_, changed(i));
    });
    std::vector<int> order;
    while (order.size() < 500)
        for (auto& e : take_app_events(*state_)) order.push_back(e["n"].get<int>());
    producer.join();
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace vn::test
