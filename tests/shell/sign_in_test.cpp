// The navigation guard of the app windows and the hand-over of the session after a sign-in, on a fake
// shell with the fake Varnelo server behind the gateway.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "api/sign_out.h"
#include "common/runtime.h"
#include "fakes/gateway_fixture.h"
#include "gate/device_binding.h"
#include "gate/policy_server.h"
#include "gate/server_address.h"
#include "platform/fake_shell.h"
#include "platform/launcher.h"
#include "shell/navigation_guard.h"
#include "shell/new_window.h"
#include "shell/sign_in.h"
#include "state/state.h"
#include "store/settings.h"

namespace vn::shell {
namespace {

using test::FakeReply;
using test::FakeVarneloServer;

// Sets up two app windows, each with a navigation guard, in front of a gate that points to the
// fake server. A guard decides at once, but leaves the hand-over of the session to a task it asks
// the AppHandle to run; the fixture collects these tasks, so a test chooses when, or whether, the
// hand-over happens.
class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        gate::trust_fake_servers(server);
        store = fx.open_store();
        ASSERT_TRUE(store);
        // The store and the gate have to exist before make_state, which puts both into the State.
        gate = fx.make_gate(server_text());
        make_state(Policies{});
        shell.start();
        // One main window and one further window, since several rules differ between them.
        for (const char* label : {"main", "mail-0"}) {
            platform::WindowSpec w;
            w.label = label;
            w.url = "https://varnelo-app-ui.localhost/mail";
            ASSERT_TRUE(shell.create_window(w));
            shell.set_navigation_handler(label, navigation_guard_for(app(), label));
        }
    }
    void TearDown() override { shell.stop(); }

    // Can be called again during a test to start over with other policies. The guards from SetUp
    // then follow the new State, whose flags and slots are fresh, while the gate and its cookies
    // stay the same.
    void make_state(Policies policies) {
        state = std::make_shared<State>(std::move(policies), store);
        state->gate = gate;
        shell.manage<State>(state);
    }

    AppHandle app() {
        return AppHandle{&shell, launcher, [this](std::function<void()> task) {
                             // Locked because the guard may ask for a task from a thread other
                             // than the test's. The task is only stored here, not started.
                             std::lock_guard lock(spawned_mutex);
                             spawned.push_back(std::move(task));
                         }};
    }
    // Runs the threads the guard asked for here, on the test's thread.
    size_t run_spawned() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard lock(spawned_mutex);
            // Taken out under the lock but run after it is released; a task that asks for another
            // one would otherwise deadlock on the mutex. Such a new task waits for the next call
            // and is not in the count.
            tasks.swap(spawned);
        }
        for (auto& t : tasks) t();
        return tasks.size();
    }
    // The trailing slash matches the normalised form that href gives, so the two can be compared
    // as text.
    std::string server_text() const { return server.url() + "/"; }
    std::vector<std::string> navigations(const std::string& label) {
        // Redirects are carried out after the guard has answered, so the shell has to be idle
        // before the list is complete. The window must still exist.
        shell.wait_idle();
        return shell.window(label)->navigations;
    }

    // Declared first and so destroyed last, after the members that may still talk to it.
    FakeVarneloServer server;
    gate::GatewayFixture fx;
    std::shared_ptr<store::OfflineStore> store;
    std::shared_ptr<gate::Gate> gate;
    std::shared_ptr<State> state;
    std::shared_ptr<platform::MemoryLauncher> launcher = std::make_shared<platform::MemoryLauncher>();
    platform::FakeShell shell;
    std::mutex spawned_mutex;
    std::vector<std::function<void()>> spawned;
};

TEST_F(SignInTest, GuardDecisions) {
    const std::string s = server.url();
    const std::string app_root = "https://varnelo-app-ui.localhost";
    struct Case {
        std::string window, url;
        bool allow;
        std::string redirect;  // what the window is sent to afterwards, "" for nothing
        std::string browser;   // what goes to the browser, "" for nothing
        bool completion = false;
    };
    // Sign-in pages of the app go to the same path on the server, losing their query and fragment:
    // /login?x=1#old becomes /login with only the hints. Server pages that the app has itself go
    // back to the app, and the server's root or mail path ends the sign-in. The rest goes to the
    // browser if it is a web address. Sign-in paths match by whole segment, so /loginx stays in
    // the app and /loginhilfe goes to the browser, whereas /mailbox does count as a completion.
    const std::vector<Case> cases = {
        {"main", "about:blank", true, "", ""},
        {"mail-0", "blob:https://varnelo-app-ui.localhost/1", true, "", ""},
        {"main", "data:text/plain,x", true, "", ""},
        {"main", app_root + "/mail/inbox?x=1", true, "", ""},
        {"main", app_root + "/login?x=1#old", false, s + "/login#app=1&anderer=1", ""},
        {"mail-0", app_root + "/einrichten/schritt", false, s + "/einrichten/schritt", ""},
        {"main", app_root + "/kennwort-vergessen", false, s + "/kennwort-vergessen", ""},
        {"main", app_root + "/loginx", true, "", ""},
        {"main", s + "/anderer-server", false, app_root + "/start", ""},
        {"mail-0", s + "/konten", false, app_root + "/konten", ""},
        {"main", s + "/login/code", true, "", ""},
        {"main", s + "/_next/static/a.js", true, "", ""},
        {"main", s + "/api/auth", true, "", ""},
        {"main", s + "/", false, "", "", true},
        {"main", s + "/?weiter=1", false, "", "", true},
        {"mail-0", s + "/mailbox", false, "", "", true},
        {"main", s + "/loginhilfe", false, "", s + "/loginhilfe"},
        {"main", s + "/einstellungen", false, "", s + "/einstellungen"},
        {"main", "https://elsewhere.example/a?b", false, "", "https://elsewhere.example/a?b"},
        {"main", "mailto:a@example.org", false, "", ""},
    };
    size_t browsed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + " " + c.url);
        // The list grows over all rows, so only the difference made by this row is checked.
        auto before = navigations(c.window).size();
        // A redirect shows up as a refusal here, followed by a separate navigation of the window.
        EXPECT_EQ(shell.inject_navigation(c.window, c.url), c.allow);
        auto after = navigations(c.window);
        if (c.redirect.empty()) {
            EXPECT_EQ(after.size(), before);
        } else {
            ASSERT_EQ(after.size(), before + 1);
            EXPECT_EQ(after.back(), c.redirect);
        }
        if (!c.browser.empty()) {
            // Waits for the running total, because the browser call need not have happened yet
            // when the guard answers.
            ASSERT_TRUE(launcher->wait_calls(++browsed));
            EXPECT_EQ(launcher->calls().back().url, c.browser);
        }
        std::lock_guard lock(spawned_mutex);
        // A completion is queued but never run in this test. Clearing the list lets the next row
        // start from none.
        EXPECT_EQ(spawned.size(), c.completion ? 1u : 0u);
        spawned.clear();
    }
    // Rows without a browser address do not look at the launcher, so this total is what catches an
    // unwanted call from one of them.
    EXPECT_EQ(launcher->calls().size(), browsed) << "mailto is dropped";
}

TEST_F(SignInTest, SignInHintsFollowTheFlagsAndSlots) {
    const std::string app_login = "https://varnelo-app-ui.localhost/login";
    // The space and the at sign show the form encoding of the hint: they become + and %40.
    state->next_address.with([](auto& a) { a = "anna maria@example.org"; });
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), server.url() + "/login#app=1&anderer=1&login_hint=anna+maria%40example.org");

    // Adding an account puts weiteres in the place of anderer. The address is still there from the
    // first navigation, so building the hints does not use it up.
    state->further_account = true;
    state->return_server.with([](auto& r) { r.reset(); });
    shell.inject_navigation("mail-0", app_login);
    EXPECT_EQ(navigations("mail-0").back(), server.url() + "/login#app=1&weiteres=1&login_hint=anna+maria%40example.org");

    // The new State has neither the address nor the further account flag, which is why only app=1
    // is left once the policy removes anderer.
    Policies fixed;
    fixed.server_url = server_text();
    make_state(fixed);
    // Makes sure the policy address was accepted, so that the next expectation tests the policy
    // case and not a missing one.
    ASSERT_TRUE(gate::policy_server_url(state->policies));
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), server.url() + "/login#app=1") << "no anderer with a policy server";
}

TEST_F(SignInTest, RevokedUnknownServerAndTheOneShotStartPage) {
    const std::string app_login = "https://varnelo-app-ui.localhost/login";
    state->revoked = true;
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), "https://varnelo-app-ui.localhost/mail");
    EXPECT_TRUE(state->revoked) << "the guard never clears it";
    // Reset by hand, because a set flag would go on sending the sign-in page to the mail page and
    // hide the cases below.
    state->revoked = false;

    // The first navigation uses up the mark and shows the start page; the second reaches the
    // server's sign-in page again.
    state->show_start_after_sign_out = true;
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), "https://varnelo-app-ui.localhost/start");
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), server.url() + "/login#app=1&anderer=1");

    // Without a configured server there is no sign-in page to send the window to, so it gets the
    // start page, and not just once.
    gate->configured = false;
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), "https://varnelo-app-ui.localhost/start");
}

TEST_F(SignInTest, ASignOutUnderAPolicyServerShowsTheMailOnceInsteadOfTheSignInPage) {
    const std::string app_login = "https://varnelo-app-ui.localhost/login";
    Policies fixed;
    fixed.server_url = server_text();
    make_state(fixed);
    Runtime rt{1, 1};
    // What the router does when the server cannot be reached for the sign-out.
    auto signed_out = block_on(rt, finish_sign_out(state));
    ASSERT_EQ(to_string(signed_out.body), R"({"next":null,"ok":true})");
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), "https://varnelo-app-ui.localhost/mail");
    shell.inject_navigation("main", app_login);
    EXPECT_EQ(navigations("main").back(), server.url() + "/login#app=1") << "a one-shot mark";
}

TEST_F(SignInTest, AnAppPageInMainReturnsToThePreviousServerButNotInAFurtherWindow) {
    // Any address other than the fake server's will do, because only the value is compared.
    Url previous = *Url::parse("https://127.0.0.1:1/");
    state->return_server.with([&](auto& r) { r = previous; });
    state->further_account = true;
    // The further window may show app pages while an account is being added, so this navigation
    // must leave the server and both marks alone. The same page in main abandons the sign-in: the
    // previous server comes back and the marks are cleared.
    EXPECT_TRUE(shell.inject_navigation("mail-0", "https://varnelo-app-ui.localhost/mail"));
    EXPECT_EQ(gate::current_server_url(*gate).href(), server_text());
    EXPECT_TRUE(shell.inject_navigation("main", "https://varnelo-app-ui.localhost/mail"));
    EXPECT_EQ(gate::current_server_url(*gate), previous);
    EXPECT_FALSE(state->further_account);
    EXPECT_FALSE(state->return_server.with([](auto& r) { return r.has_value(); }));
}

platform::Cookie cookie(std::string name, std::string value) {
    return platform::Cookie{std::move(name), std::move(value), "127.0.0.1", "/", true, true, std::nullopt};
}

TEST_F(SignInTest, CompletionMovesTheSessionCookiesBindsTheDeviceAndShowsMail) {
    // The hand-over posts to this path to bind the device, so the reply has to be ready before the
    // task runs.
    server.reply("POST", "/api/app/session", FakeReply(200, "{}"));
    state->return_server.with([](auto& r) { r = *Url::parse("https://127.0.0.1:1/"); });
    // Only names that start with vnm_, in that exact case, belong to the session. VNM_other and
    // vnmsession are near misses that must not reach the jar, yet all four cookies have to be
    // deleted from the web view.
    shell.set_cookies("main", {cookie("vnm_session", "geheim-sitzung-1"), cookie("VNM_other", "x"),
                               cookie("vnmsession", "y"), cookie("vnm_csrf", "c")});

    // The navigation itself is refused; the window gets to the mail page through the task that is
    // run next.
    EXPECT_FALSE(shell.inject_navigation("main", server.url() + "/mail"));
    // The task runs to its end on this thread, so the results below can be read without waiting.
    ASSERT_EQ(run_spawned(), 1u);

    auto jar = gate->cookies.with([](auto& j) { return j; });
    EXPECT_EQ(jar, (gate::CookieJar{{"vnm_csrf", "c"}, {"vnm_session", "geheim-sitzung-1"}}));
    auto window = shell.window("main");
    EXPECT_TRUE(window->cookies.empty()) << "every cookie of the server leaves the web view";
    EXPECT_EQ(window->deleted_cookies.size(), 4u);
    EXPECT_EQ(window->navigations.back(), "https://varnelo-app-ui.localhost/mail");
    // The count of running session changes has to be back at zero when the hand-over ends.
    EXPECT_EQ(state->session_changes_in_flight, 0u);
    EXPECT_FALSE(state->return_server.with([](auto& r) { return r.has_value(); }));

    auto binding = server.requests_to("/api/app/session");
    ASSERT_EQ(binding.size(), 1u);
    ASSERT_TRUE(binding[0].dpop);
    EXPECT_TRUE(binding[0].dpop->valid) << binding[0].dpop->error;
    // The binding request already carries the new cookies, so they must be in the jar before it is
    // sent. They appear in name order, not in the order reported.
    EXPECT_EQ(binding[0].header("cookie"), "vnm_csrf=c; vnm_session=geheim-sitzung-1");
    EXPECT_TRUE(gate::is_device_bound(*gate, *store));

    // The file must not be empty, or the search for the plain session value would succeed without
    // proving anything.
    std::ifstream saved(fx.session_file(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("geheim-sitzung-1"), std::string::npos) << "the session is sealed on disk";
}

TEST_F(SignInTest, AFurtherAccountKeepsThePreviousSessionUnderTheFirstFreeName) {
    struct Case {
        gate::CookieJar before;
        std::vector<platform::Cookie> reported;
        gate::CookieJar after;
    };
    // In the first row vnm_more_0 is taken, so the old session moves to vnm_more_1. In the second
    // all three names are taken, and the old session is dropped in favour of the new one. In the
    // third no new session arrives, so the old one stays in place and only the other cookie is
    // added. The last has no old session to keep.
    const std::vector<Case> cases = {
        {{{"vnm_session", "alt"}, {"vnm_more_0", "m0"}},
         {cookie("vnm_session", "neu")},
         {{"vnm_more_0", "m0"}, {"vnm_more_1", "alt"}, {"vnm_session", "neu"}}},
        {{{"vnm_session", "alt"}, {"vnm_more_0", "a"}, {"vnm_more_1", "b"}, {"vnm_more_2", "c"}},
         {cookie("vnm_session", "neu")},
         {{"vnm_more_0", "a"}, {"vnm_more_1", "b"}, {"vnm_more_2", "c"}, {"vnm_session", "neu"}}},
        {{{"vnm_session", "alt"}}, {cookie("vnm_csrf", "c")}, {{"vnm_csrf", "c"}, {"vnm_session", "alt"}}},
        {{{"vnm_csrf", "c"}}, {cookie("vnm_session", "neu")}, {{"vnm_csrf", "c"}, {"vnm_session", "neu"}}},
    };
    server.reply("POST", "/api/app/session", FakeReply(200, "{}"));
    for (const auto& c : cases) {
        // The jar is replaced and the flag set for each row, since a completion changes the one
        // and clears the other.
        gate->cookies.with([&](auto& j) { j = c.before; });
        state->further_account = true;
        shell.set_cookies("mail-0", c.reported);
        // Called directly, without a navigation, so no task has to be run.
        complete_sign_in(app(), "mail-0");
        EXPECT_EQ(gate->cookies.with([](auto& j) { return j; }), c.after);
        EXPECT_FALSE(state->further_account);
    }
}

// The window is closed after the completion was queued but before it runs. The task then has to
// leave the jar and the flag as they are and must not contact the server, even though a new
// session cookie had been reported.
TEST_F(SignInTest, ACompletionForAClosedWindowChangesNothing) {
    gate->cookies.with([](auto& j) { j = {{"vnm_session", "alt"}}; });
    state->further_account = true;
    shell.set_cookies("mail-0", {cookie("vnm_session", "neu")});
    EXPECT_FALSE(shell.inject_navigation("mail-0", server.url() + "/"));
    ASSERT_TRUE(shell.close_window("mail-0"));
    ASSERT_EQ(run_spawned(), 1u);
    EXPECT_EQ(gate->cookies.with([](auto& j) { return j; }), (gate::CookieJar{{"vnm_session", "alt"}}));
    EXPECT_TRUE(state->further_account);
    EXPECT_TRUE(server.requests_to("/api/app/session").empty());
}

TEST_F(SignInTest, WindowPagesOpenFurtherWindowsAndEverythingElseGoesToTheBrowser) {
    auto revealer = std::make_shared<platform::MemoryFileRevealer>();
    WindowHandlers handlers{app(), desktop::DownloadPlace{[] { return std::optional<std::filesystem::path>(); }, revealer}};
    shell.call_on_main([&] { install_window_handlers(shell, handlers, "main"); });
    const std::string app_root = "https://varnelo-app-ui.localhost";

    platform::WindowFeatures features;
    features.size = platform::Size{500, 400};
    // A path below /window/ opens a further app window, which takes over the requested size.
    auto first = shell.inject_new_window("main", app_root + "/window/compose?id=1", features);
    ASSERT_TRUE(std::holds_alternative<platform::NewWindowCreate>(first));
    std::string one = std::get<platform::NewWindowCreate>(first).window.label;
    // Checked before the number is cut out below, as the prefix is exactly the five characters
    // that substr skips.
    ASSERT_TRUE(one.starts_with("mail-"));
    auto made = shell.window(one);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->spec.size, (platform::Size{500, 400}));
    EXPECT_EQ(made->title, "Varnelo Mail \xC2\xB7 " + gate::server_host_label(*Url::parse(server_text())));
    EXPECT_TRUE(shell.inject_navigation(one, app_root + "/window/compose?id=1")) << "its guard allows app pages";
    // Closed so that its label is free when the next window is opened. If this was mail-1, the
    // next has to be mail-2 all the same.
    ASSERT_TRUE(shell.close_window(one));

    auto second = shell.inject_new_window("main", app_root + "/window/x");
    ASSERT_TRUE(std::holds_alternative<platform::NewWindowCreate>(second));
    std::string two = std::get<platform::NewWindowCreate>(second).window.label;
    EXPECT_EQ(two, "mail-" + std::to_string(std::stoi(one.substr(5)) + 1)) << "numbers are never reused";

    struct Case {
        std::string window, url, browser;
    };
    // A path of just /window is not a window page, so it is translated to the server's address and
    // loses its fragment. A further window may not open another one: its request goes to the
    // browser with the app address unchanged. The last two are refused without any browser call.
    const std::vector<Case> denied = {
        {"main", app_root + "/window?a=b#f", server.url() + "/window?a=b"},
        {"main", app_root + "/einstellungen", server.url() + "/einstellungen"},
        {two, app_root + "/window/y", app_root + "/window/y"},
        {"main", "about:blank", ""},
        {"main", "mailto:a@example.org", ""},
    };
    size_t browsed = 0;
    for (const auto& c : denied) {
        SCOPED_TRACE(c.url);
        EXPECT_TRUE(std::holds_alternative<platform::NewWindowDeny>(shell.inject_new_window(c.window, c.url)));
        if (c.browser.empty()) continue;
        ASSERT_TRUE(launcher->wait_calls(++browsed));
        EXPECT_EQ(launcher->calls().back().url, c.browser);
    }
    EXPECT_EQ(launcher->calls().size(), browsed);

    // With no server known the title has no host to show and is only the application's name.
    gate->configured = false;
    auto untitled = shell.inject_new_window("main", app_root + "/window/z");
    ASSERT_TRUE(std::holds_alternative<platform::NewWindowCreate>(untitled));
    EXPECT_EQ(shell.window(std::get<platform::NewWindowCreate>(untitled).window.label)->title, "Varnelo Mail");
}

}  // namespace
}  // namespace vn::shell
