// Notifications and links under the pipe shell: the lines the driver sees and the way a click comes back.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "desktop/notifications.h"
#include "platform/pipe_launcher.h"
#include "platform/pipe_notifier.h"

namespace vn {
namespace {

// Runs the pipe notifier and the pipe launcher in memory, with this collector standing where the
// driver would read. Both write their lines through the function from emit(), and the tests
// compare the collected lines. Clicks go the other way: a JSON line is given to activate(), which
// finds the toast by its id and runs the callback stored with it. The launcher tests put a
// recording launcher behind the pipe one to see which calls reach it.
struct Lines {
    std::mutex mutex;
    std::vector<ordered_json> lines;
    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive the notifier or launcher that uses it. The tests declare it first, which makes it
    // the last to be destroyed.
    platform::PipeNotifier::Emit emit() {
        return [this](const ordered_json& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
};

TEST(PipeNotifier, ToastLineCarriesTheNoticeAndClicksComeBackAsActions) {
    Lines out;
    platform::PipeNotifier notifier(out.emit());
    std::vector<std::pair<std::string, std::string>> actions;
    // The first function receives the click as a JSON event with "id" and "action"; the second has
    // nothing to do in these tests.
    auto callback = desktop::make_notification_action_callback(
        {[&](json event) { actions.emplace_back(event["id"], event["action"]); }, [] {}});

    desktop::show_toast(notifier, callback, Notice{"m1", "Neue <Mail>", "Von \"A\" & B", true, "Antworten", "Archivieren"});
    desktop::show_toast(notifier, callback, Notice{"outbox-signin", "Anmelden", "", false, "", ""});
    ASSERT_EQ(out.lines.size(), 2u);
    // Plain text travels as it is: the driver shows it, nothing reads it as markup.
    EXPECT_EQ(dump_json(out.lines[0]),
              R"({"op":"toast","id":"m1","title":"Neue <Mail>","body":"Von \"A\" & B","actions":true,)"
              R"("reply_label":"Antworten","archive_label":"Archivieren"})");
    // Empty texts and labels are still written as members, so the driver can count on the same set
    // of members in both lines.
    EXPECT_EQ(dump_json(out.lines[1]),
              R"({"op":"toast","id":"outbox-signin","title":"Anmelden","body":"","actions":false,)"
              R"("reply_label":"","archive_label":""})");

    struct Case {
        json line;
        std::string action;
    };
    // A missing, empty or null action each means a click on the toast itself and becomes "open"; a
    // named action passes through unchanged. The last row shows that "archive" is passed on even
    // for a notice shown with its actions off.
    std::vector<Case> cases = {
        {json{{"op", "toast_activated"}, {"id", "m1"}}, "open"},
        {json{{"op", "toast_activated"}, {"id", "m1"}, {"action", ""}}, "open"},
        {json{{"op", "toast_activated"}, {"id", "m1"}, {"action", nullptr}}, "open"},
        {json{{"op", "toast_activated"}, {"id", "m1"}, {"action", "reply"}}, "reply"},
        {json{{"op", "toast_activated"}, {"id", "outbox-signin"}, {"action", "archive"}}, "archive"},
    };
    for (auto& c : cases) {
        actions.clear();
        // "m1" is activated four times in this loop, so a click must not make the notifier forget
        // the toast.
        ASSERT_TRUE(notifier.activate(c.line)) << c.line.dump();
        ASSERT_EQ(actions.size(), 1u) << c.line.dump();
        EXPECT_EQ(actions[0].first, c.line["id"]);
        EXPECT_EQ(actions[0].second, c.action) << c.line.dump();
    }
}

TEST(PipeNotifier, BadOrUnknownActivationsCallNothing) {
    Lines out;
    platform::PipeNotifier notifier(out.emit());
    int called = 0;
    platform::NotificationCallbacks callbacks;
    callbacks.activated = [&](const platform::NotificationActivation&) { ++called; };
    // One toast with id "a" is known, so the row with the numeric action fails because of that
    // action and not because of its id.
    ASSERT_TRUE(notifier.show({"a", "t", "b", {}, ""}, callbacks));

    struct Case {
        json line;
        std::string code;
    };
    std::vector<Case> cases = {
        {json{{"op", "toast_activated"}}, "bad_member"},
        {json{{"op", "toast_activated"}, {"id", 7}}, "bad_member"},
        {json{{"op", "toast_activated"}, {"id", "a"}, {"action", 1}}, "bad_member"},
        {json{{"op", "toast_activated"}, {"id", "b"}}, "unknown_id"},
    };
    for (auto& c : cases) {
        // A refusal comes back as an error code, and the counter checked after the loop proves
        // that no refused line reached the callback.
        auto r = notifier.activate(c.line);
        ASSERT_FALSE(r) << c.line.dump();
        EXPECT_EQ(r.error().code, c.code);
    }
    EXPECT_EQ(called, 0);
}

TEST(PipeNotifier, TwoToastsWithOneIdBothClickAndOldOnesAreForgotten) {
    Lines out;
    platform::PipeNotifier notifier(out.emit());
    std::vector<std::string> ids;
    auto callback = desktop::make_notification_action_callback({[&](json e) { ids.push_back(e["id"]); }, [] {}});
    desktop::show_toast(notifier, callback, Notice{"same", "1", "", false, "", ""});
    desktop::show_toast(notifier, callback, Notice{"same", "2", "", false, "", ""});
    EXPECT_EQ(out.lines.size(), 2u);
    // Showing a second toast under the same id must not make the id unusable: both activations
    // succeed and both report "same".
    ASSERT_TRUE(notifier.activate(json{{"id", "same"}}));
    ASSERT_TRUE(notifier.activate(json{{"id", "same"}}));
    EXPECT_EQ(ids, (std::vector<std::string>{"same", "same"}));

    // After kKept newer toasts, "same" has been pushed out while "n0", the oldest of the new ones,
    // still answers. Together the two checks fix the limit from both sides.
    for (size_t i = 0; i < platform::PipeNotifier::kKept; ++i)
        desktop::show_toast(notifier, callback, Notice{"n" + std::to_string(i), "", "", false, "", ""});
    EXPECT_FALSE(notifier.activate(json{{"id", "same"}}));
    EXPECT_TRUE(notifier.activate(json{{"id", "n0"}}));
}

TEST(PipeLauncher, WritesTheLineThenAsksTheDesktopOpener) {
    Lines out;
    auto inner = std::make_shared<platform::MemoryLauncher>();
    platform::PipeLauncher launcher(out.emit(), inner);
    ASSERT_TRUE(launcher.open_default("https://example.org/a?b=1"));
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(dump_json(out.lines[0]), R"({"op":"open_url","url":"https://example.org/a?b=1"})");
    EXPECT_EQ(inner->calls(), (std::vector<platform::MemoryLauncher::Call>{{false, "https://example.org/a?b=1"}}));

    // The line is written even when the opener then fails: the count goes from 1 to 2 on the
    // failed open_default and stays at 2 through open_fallback. The flag in a recorded call is
    // false for the default way and true for the fallback.
    inner->set_default_fails(true);
    EXPECT_FALSE(launcher.open_default("https://example.org/"));
    EXPECT_TRUE(launcher.open_fallback("https://example.org/"));
    EXPECT_EQ(out.lines.size(), 2u);  // the second way writes no second line
    EXPECT_EQ(inner->calls().back(), (platform::MemoryLauncher::Call{true, "https://example.org/"}));

    // With no launcher behind it, writing the line is the whole job and counts as success.
    platform::PipeLauncher alone(out.emit(), nullptr);
    EXPECT_TRUE(alone.open_default("https://example.org/x"));
    EXPECT_EQ(out.lines.size(), 3u);
}

}  // namespace
}  // namespace vn
