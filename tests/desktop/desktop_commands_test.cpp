// The desktop commands that end in a desktop operation: "/app/notify" and "/app/open-link", each read
// strictly, with the desktop set behind them.
#include <gtest/gtest.h>

#include <memory>

#include "api/commands.h"
#include "api/events.h"
#include "common/runtime.h"
#include "desktop/desktop_ops.h"
#include "gate/gate.h"
#include "platform/fake_shell.h"
#include "platform/launcher.h"
#include "platform/notifier.h"
#include "state/state.h"

namespace vn {
namespace {

// JSON bodies are posted to two app commands, and the tests look at both the HTTP status and what
// reached the desktop. The fixture wires a state with a known server address to a desktop set
// whose notifier and launcher merely record. Each command runs to its answer on the fixture's
// runtime, after which the records are read through the pointers the fixture kept. Refused bodies
// must leave no trace in those records.
class DesktopCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_.start();
        state_ = std::make_shared<State>(Policies{}, nullptr);
        state_->gate = std::make_shared<gate::Gate>();
        // The address that paths without a host are resolved against; its unusual port shows
        // whether the port is carried over.
        state_->gate->server_url.with_write([](Url& url) { url = *Url::parse("https://mail.example:8443/"); });
        desktop::DesktopOpsParts parts;
        parts.notifier = notifier_;
        parts.launcher = launcher_;
        parts.notification_action = std::make_shared<const desktop::NotificationActionCallback>(
            [](const std::string&, const std::string&) {});
        install_desktop_hooks(*state_, std::make_shared<desktop::DesktopOps>(shell_, std::move(parts)));
    }
    void TearDown() override {
        // Commands run on the runtime and reach into the shell, so the runtime is shut down first.
        runtime_.shutdown();
        shell_.stop();
    }

    std::pair<int, std::string> command(const std::string& path, const std::string& body) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", path, to_bytes(body)));
        return {answer.status, to_string(answer.body)};
    }

    Runtime runtime_{1, 1};
    platform::FakeShell shell_;
    std::shared_ptr<platform::MemoryNotifier> notifier_ = std::make_shared<platform::MemoryNotifier>();
    std::shared_ptr<platform::MemoryLauncher> launcher_ = std::make_shared<platform::MemoryLauncher>();
    std::shared_ptr<State> state_;
};

TEST_F(DesktopCommandsTest, NotifyTakesOneStrictNotice) {
    const std::string bad = R"({"error":"bad_request"})";
    // Covers a missing id or title, a repeated key, wrong types, an explicit null, text after the
    // object, an array, an empty body and a truncated one.
    for (const char* body : {R"({"title":"t"})", R"({"id":"a"})", R"({"id":"a","id":"b","title":"t"})",
                             R"({"id":"a","title":"t","actions":"ja"})", R"({"id":"a","title":"t","body":null})",
                             R"({"id":1,"title":"t"})", R"({"id":"a","title":"t"} x)", R"(["a","t"])", "", "{"}) {
        EXPECT_EQ(command("/app/notify", body), std::make_pair(400, bad)) << body;
    }
    EXPECT_TRUE(notifier_->shown().empty());

    // Unknown keys are let through: "neu" does not spoil the notice.
    EXPECT_EQ(command("/app/notify", R"({"id":"a","title":"Nur Titel","neu":[1]})"), std::make_pair(200, std::string(R"({"ok":true})")));
    EXPECT_EQ(command("/app/notify", R"({"archive_label":"Archivieren","actions":true,"reply_label":"Antworten",)"
                                     R"("body":"Text","title":"T","id":"b"})"),
              std::make_pair(200, std::string(R"({"ok":true})")));
    auto shown = notifier_->shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].body, "");
    EXPECT_TRUE(shown[0].actions.empty());
    // Reply comes before archive although the body names archive_label first, so the order does
    // not follow the JSON.
    EXPECT_EQ(shown[1].actions, (std::vector<platform::NotificationAction>{{"reply", "Antworten"}, {"archive", "Archivieren"}}));
}

TEST_F(DesktopCommandsTest, OpenLinkOpensWebAddressesAndPathsOfTheCurrentServer) {
    struct Case {
        std::string url;
        std::optional<std::string> opened;  // none: refused with 400
    };
    // Accepted addresses arrive in normalised form: the host in lower case and an empty path as
    // "/". "//other.example/p" borrows just the https of the server, while "hilfe" without a
    // leading slash is refused.
    std::vector<Case> cases = {
        {"https://example.org/x", "https://example.org/x"},
        {"http://Example.ORG", "http://example.org/"},
        {"/hilfe?a=1", "https://mail.example:8443/hilfe?a=1"},
        {"//other.example/p", "https://other.example/p"},
        {"mailto:a@example.org", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"hilfe", std::nullopt},
        {"", std::nullopt},
    };
    size_t opened = 0;
    for (auto& c : cases) {
        auto [status, body] = command("/app/open-link", json{{"url", c.url}}.dump());
        if (!c.opened) {
            EXPECT_EQ(status, 400) << c.url;
            continue;
        }
        EXPECT_EQ(status, 200) << c.url;
        // Waits until the launcher has recorded this call, so that back() below is the current
        // link. Refused cases do not raise the counter.
        ASSERT_TRUE(launcher_->wait_calls(++opened)) << c.url;
        EXPECT_EQ(launcher_->calls().back().url, *c.opened);
    }
    for (const char* body : {"{}", R"({"url":5})", "kein json"})
        EXPECT_EQ(command("/app/open-link", body).first, 400) << body;
    // Four links were accepted, so exactly four calls may be recorded; a refused address that was
    // opened all the same would show here.
    EXPECT_EQ(launcher_->calls().size(), opened);
}

}  // namespace
}  // namespace vn
