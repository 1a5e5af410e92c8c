// The desktop operations against the in-memory shell, notifier and launcher.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/events.h"
#include "common/runtime.h"
#include "desktop/desktop_ops.h"
#include "platform/fake_shell.h"
#include "platform/launcher.h"
#include "platform/notifier.h"
#include "state/state.h"

namespace vn {
namespace {

// A notifier that notes the thread each notification was shown on.
class ThreadNotingNotifier final : public platform::Notifier {
public:
    // The thread id is stored before the call is passed on, so once inner.wait_shown(1) returns,
    // threads already has its entry. The inner block ends the lock first, so mutex_ is not held
    // while inner works.
    Status show(const platform::Notification& n, platform::NotificationCallbacks callbacks) override {
        {
            std::lock_guard lock(mutex_);
            threads.push_back(std::this_thread::get_id());
        }
        return inner.show(n, std::move(callbacks));
    }
    platform::MemoryNotifier inner;
    std::mutex mutex_;
    std::vector<std::thread::id> threads;
};

// Collects the (id, action) pairs in the order the clicks arrive, so a test can compare the whole
// vector at once.
struct Actions {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    // The callback captures this, not a copy, so the Actions object has to stay in place and
    // outlive every holder of the pointer. In the fixture it is a member, which keeps it alive for
    // the whole test body.
    desktop::NotificationActionCallbackPtr callback() {
        return std::make_shared<const desktop::NotificationActionCallback>([this](const std::string& id, const std::string& action) {
            std::lock_guard lock(mutex);
            seen.emplace_back(id, action);
        });
    }
};

class DesktopOpsTest : public ::testing::Test {
protected:
    // Two windows exist so that a test can tell "main only" from "every window". ASSERT_TRUE ends
    // the set-up at the first window that cannot be made, and the test body is then not run.
    void SetUp() override {
        shell_.start();
        for (const char* label : {"main", "second"}) {
            platform::WindowSpec spec;
            spec.label = label;
            spec.url = "https://varnelo-app-ui.localhost/mail";
            spec.title = "Varnelo Mail";
            ASSERT_TRUE(shell_.create_window(spec));
        }
    }
    void TearDown() override { shell_.stop(); }

    // Fills only the parts a test left empty, so a test can swap one part, such as the notifier,
    // and still get the fixture's others. Registry, session and updater are not filled in; the
    // test of the do-nothing answers depends on that.
    std::shared_ptr<desktop::DesktopOps> ops(desktop::DesktopOpsParts parts = {}) {
        if (!parts.notifier) parts.notifier = notifier_;
        if (!parts.notification_action) parts.notification_action = actions_.callback();
        if (!parts.launcher) parts.launcher = launcher_;
        // Each call gets a slot of its own, so two sets of operations in one test share no pending
        // update.
        if (!parts.pending_update) parts.pending_update = std::make_shared<desktop::PendingUpdateSlot>("Update");
        return std::make_shared<desktop::DesktopOps>(shell_, std::move(parts));
    }

    platform::FakeShell shell_;
    std::shared_ptr<platform::MemoryNotifier> notifier_ = std::make_shared<platform::MemoryNotifier>();
    std::shared_ptr<platform::MemoryLauncher> launcher_ = std::make_shared<platform::MemoryLauncher>();
    Actions actions_;
};

TEST_F(DesktopOpsTest, ToastsGoThroughTheNotifierAndTheirClicksReachTheCallback) {
    auto o = ops();
    // The title and body hold characters that are special in XML. The plain fields must keep them
    // as they are, while the document must carry them escaped: "<Mail>" becomes "&lt;Mail&gt;".
    o->show_toast(Notice{"m1", "Neue <Mail>", "Von A & B", true, "Antworten", "Archivieren"});
    // Same id, but false and empty labels: this toast must come out without buttons.
    o->show_toast(Notice{"m1", "Zweite", "", false, "", ""});
    // Both toasts must have arrived before shown[1] is read, or the index would be past the end.
    ASSERT_TRUE(notifier_->wait_shown(2));
    auto shown = notifier_->shown();
    EXPECT_EQ(shown[0].id, "m1");
    EXPECT_EQ(shown[0].title, "Neue <Mail>");
    EXPECT_EQ(shown[0].body, "Von A & B");
    // The labels are the caller's words, while the ids "reply" and "archive" are fixed. A click
    // reports the id, so the callback does not depend on the language of the label.
    EXPECT_EQ(shown[0].actions, (std::vector<platform::NotificationAction>{{"reply", "Antworten"}, {"archive", "Archivieren"}}));
    EXPECT_NE(shown[0].document.find("<text id=\"1\">Neue &lt;Mail&gt;</text>"), std::string::npos) << shown[0].document;
    EXPECT_TRUE(shown[1].actions.empty());

    // Two toasts of one id: each click carries it. A click on the toast itself is "open".
    ASSERT_TRUE(notifier_->activate(0, "reply"));
    ASSERT_TRUE(notifier_->activate(1, ""));
    EXPECT_EQ(actions_.seen, (std::vector<std::pair<std::string, std::string>>{{"m1", "reply"}, {"m1", "open"}}));
    EXPECT_TRUE(o->notification_permission());
}

TEST_F(DesktopOpsTest, ShowingAToastRunsAwayFromTheCallersThreadAndOutlivesTheOperations) {
    // Declared before the operations because run_detached keeps a reference to it; the pool must
    // still exist when the toast is posted.
    Runtime runtime(1, 1);
    auto noting = std::make_shared<ThreadNotingNotifier>();
    desktop::DesktopOpsParts parts;
    parts.notifier = noting;
    // Hands the task to a pool thread, which is what makes the thread ids compared below differ.
    parts.run_detached = [&runtime](std::function<void()> task) { asio::post(runtime.blocking_pool(), std::move(task)); };
    auto o = ops(std::move(parts));
    o->show_toast(Notice{"m1", "Titel", "", false, "", ""});
    o.reset();  // the pending show owns what it needs
    ASSERT_TRUE(noting->inner.wait_shown(1));
    {
        // The vector was written on a pool thread, so it is read under the same mutex. The size is
        // asserted first because threads[0] needs an element.
        std::lock_guard lock(noting->mutex_);
        ASSERT_EQ(noting->threads.size(), 1u);
        EXPECT_NE(noting->threads[0], std::this_thread::get_id());
    }
    // The operations are gone by now, yet the click still arrives: the toast's callbacks hold the
    // action callback themselves.
    ASSERT_TRUE(noting->inner.activate(0, "archive"));
    EXPECT_EQ(actions_.seen, (std::vector<std::pair<std::string, std::string>>{{"m1", "archive"}}));
    runtime.shutdown();
}

TEST_F(DesktopOpsTest, APushedEventWakesThePageInWindowMainOnly) {
    State state(Policies{}, nullptr);
    // The hooks connect the state to the operations. Without them push_app_event would have no way
    // to reach a window.
    install_desktop_hooks(state, ops());
    push_app_event(state, json{{"kind", "changed"}});  // from the test's thread, not the main thread
    // The script is run by the shell, not by the pushing thread, so the test waits until the shell
    // has nothing left to do before it looks.
    shell_.wait_idle();
    EXPECT_EQ(shell_.window("main")->scripts, std::vector<std::string>{"window.dispatchEvent(new Event('vn:app-events'))"});
    EXPECT_TRUE(shell_.window("second")->scripts.empty());
    // Taking also empties the queue, which is why the last check of this test counts 2 events and
    // not 3.
    EXPECT_EQ(take_app_events(state).size(), 1u);

    // A failing script and a missing window are ignored; the events stay queued.
    shell_.set_failing("eval");
    push_app_event(state, json{{"kind", "changed"}});
    shell_.set_failing("eval", false);
    ASSERT_TRUE(shell_.inject_close_request("main"));
    push_app_event(state, json{{"kind", "changed"}});
    shell_.wait_idle();
    EXPECT_EQ(take_app_events(state).size(), 2u);
}

TEST_F(DesktopOpsTest, WindowTitlesFollowTheLabelInEveryWindow) {
    auto o = ops();
    struct Case {
        // Without a value the title goes back to the bare program name, with no separator left
        // over.
        std::optional<std::string> label;
        std::string title;
    };
    // The order matters: the second case leaves "Varnelo Mail" in both windows, and the failing
    // call below is checked against that title. The bytes C2 B7 are the middle dot in UTF-8.
    for (const Case& c : {Case{"mail.example.org:8443", "Varnelo Mail \xC2\xB7 mail.example.org:8443"},
                          Case{std::nullopt, "Varnelo Mail"}}) {
        o->set_all_window_titles(c.label);
        shell_.wait_idle();
        EXPECT_EQ(shell_.window("main")->title, c.title);
        EXPECT_EQ(shell_.window("second")->title, c.title);
    }
    // One window failing does not stop the others, and the caller learns nothing.
    shell_.set_failing("title");
    o->set_all_window_titles("x.example");
    shell_.wait_idle();
    EXPECT_EQ(shell_.window("main")->title, "Varnelo Mail");
}

TEST_F(DesktopOpsTest, BrowsingDataOfEveryWebViewIsClearedBeforeTheCallReturns) {
    auto o = ops();
    // No wait_idle follows, on purpose: the counters are read straight away, so the call itself
    // has to wait for the web views.
    o->clear_all_browsing_data();
    EXPECT_EQ(shell_.window("main")->cleared_data, 1);
    EXPECT_EQ(shell_.window("second")->cleared_data, 1);
    // With clearing made to fail, the call must still return, and the counter stays at 1.
    shell_.set_failing("clear");
    o->clear_all_browsing_data();
    EXPECT_EQ(shell_.window("main")->cleared_data, 1);
}

TEST_F(DesktopOpsTest, OnlyWebAddressesReachTheBrowserInTheirSerialisedForm) {
    auto o = ops();
    // Text that is no address, an empty string and three other schemes. None may reach the
    // launcher, so the list of calls below has a single entry.
    for (const char* refused : {"kein Link", "", "mailto:a@example.org", "javascript:alert(1)", "file:///etc/passwd"})
        o->spawn_open_external(refused);
    // Scheme and host become lower case, the umlaut host becomes its xn-- form and the space
    // becomes %20. The literal is split because "c" is a hex digit and would be read as part of
    // \xBC.
    o->spawn_open_external("HTTPS://B\xC3\xBC" "cher.Example/a b");
    ASSERT_TRUE(launcher_->wait_calls(1));
    EXPECT_EQ(launcher_->calls(), (std::vector<platform::MemoryLauncher::Call>{{false, "https://xn--bcher-kva.example/a%20b"}}));
}

// Without a desktop session, registry or updater the slots answer as the do-nothing set; the window still
// shows the count.
TEST_F(DesktopOpsTest, SlotsWithoutTheirPartsAnswerAsTheDoNothingSet) {
    Runtime runtime(1, 1);
    auto o = ops();
    o->set_taskbar_badge(5);
    o->set_autostart(true);
    o->make_default_mail_client();
    // Switching autostart on was accepted without an error, but nothing stored it, so the answer
    // stays false.
    EXPECT_FALSE(o->is_autostart_enabled());
    EXPECT_FALSE(o->is_default_mail_client());
    EXPECT_EQ(dump_json(block_on(runtime, o->start_update_check("stabil"))), R"({"available":false})");
    EXPECT_EQ(dump_json(block_on(runtime, o->start_update_install())), R"({"ok":false})");
    shell_.wait_idle();
    EXPECT_EQ(shell_.window("main")->badge, std::optional<std::uint32_t>(5));
    // A count of zero removes the badge; it does not show a 0.
    o->set_taskbar_badge(0);
    shell_.wait_idle();
    EXPECT_EQ(shell_.window("main")->badge, std::nullopt);
    // Neither the check nor the install attempt may leave an update in the slot.
    EXPECT_FALSE(o->pending_update()->with([](auto& slot) { return slot.has_value(); }));
    runtime.shutdown();
}

// The tray icon names the count in its tooltip; without a tray only the window shows it.
TEST_F(DesktopOpsTest, TheTraysTooltipNamesTheCount) {
    auto o = ops();
    // There is no tray yet, so this call must get by without one and still set the window's badge.
    o->set_taskbar_badge(4);
    shell_.wait_idle();
    EXPECT_EQ(shell_.window("main")->badge, std::optional<std::uint32_t>(4));
    platform::TraySpec tray;
    tray.id = "main";
    tray.tooltip = "Varnelo Mail";
    ASSERT_TRUE(shell_.create_tray(tray));
    // 250 appears in full, 1 needs no special wording, and 0 must remove the count left by the
    // round before.
    for (auto [count, tooltip] : {std::pair{250u, "Varnelo Mail: 250"}, {1u, "Varnelo Mail: 1"}, {0u, "Varnelo Mail"}}) {
        o->set_taskbar_badge(count);
        shell_.wait_idle();
        EXPECT_EQ(shell_.tray()->tooltip, tooltip) << count;
    }
}

}  // namespace
}  // namespace vn
