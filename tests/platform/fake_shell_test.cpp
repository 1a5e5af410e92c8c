// The in-memory shell: its own main thread, records, injected events.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fake_shell.h"

namespace vn::platform {
namespace {

// Builds the plain window the tests open under a label of their choice. The tests below drive a
// FakeShell from the test thread while the shell runs its loop on a thread of its own. Each one
// starts the shell, usually opens "main", then calls operations or injects what a web view or user
// would cause. The outcome is read back from the window record, the action list or the values that
// handlers stored. Handlers go in before the event they are to answer is injected.
WindowSpec spec(const std::string& label) {
    WindowSpec s;
    s.label = label;
    s.url = "https://varnelo-app-ui.localhost/mail";
    s.title = "T";
    return s;
}

// Reading ready_on right after start() relies on start() returning once the ready step has run.
// The id stored there is then compared with the one call_on_main reports, which shows that both
// ran on the loop's thread.
TEST(FakeShell, LoopRunsOnItsOwnThreadAndCallsFromElsewhereWait) {
    FakeShell shell;
    std::thread::id ready_on;
    shell.start([&] { ready_on = std::this_thread::get_id(); });
    EXPECT_NE(ready_on, std::this_thread::get_id());
    EXPECT_FALSE(shell.on_main_thread());
    EXPECT_EQ(shell.call_on_main([] { return std::this_thread::get_id(); }), ready_on);
    // Re-entrant: from the main thread an operation runs at once instead of waiting on itself.
    ASSERT_TRUE(shell.create_window(spec("main")));
    EXPECT_TRUE(shell.call_on_main([&] { return shell.show_window("main").has_value() && shell.on_main_thread(); }));
    // The code handed to stop() comes back when nothing has ended the loop before; the window test
    // further down shows the other case.
    EXPECT_EQ(shell.stop(5), 5);
    // After the end, calls still return instead of waiting for a loop that is gone.
    EXPECT_TRUE(shell.has_window("main"));
}

TEST(FakeShell, OperationsAreRecorded) {
    FakeShell shell;
    shell.start();
    ASSERT_TRUE(shell.create_window(spec("main")));
    // The refused second create still leaves a "create main" entry in the action list, which is
    // why that list starts with two of them.
    EXPECT_FALSE(shell.create_window(spec("main"))) << "labels are unique";
    EXPECT_TRUE(shell.hide_window("main"));
    EXPECT_TRUE(shell.set_window_title("main", "Varnelo Mail · x"));
    EXPECT_TRUE(shell.set_badge("main", 3u));
    EXPECT_TRUE(shell.navigate("main", "https://varnelo-app-ui.localhost/login"));
    EXPECT_TRUE(shell.eval_script("main", "window.dispatchEvent(new Event('vn:app-events'))"));
    Cookie c{"sid", "1", "server.example", "/", true, true, std::nullopt};
    // Fills the window's cookie jar directly. This leaves no entry in the action list, whereas
    // delete_cookie does, and it gives that call a cookie to remove.
    shell.set_cookies("main", {c});
    EXPECT_TRUE(shell.delete_cookie("main", c));
    EXPECT_TRUE(shell.clear_browsing_data("main"));
    EXPECT_FALSE(shell.focus_window("other"));

    auto w = shell.window("main");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->title, "Varnelo Mail · x");
    EXPECT_EQ(w->badge, 3u);
    EXPECT_EQ(w->url, "https://varnelo-app-ui.localhost/login");
    // The address the window was created with is not a navigation, so one entry is expected
    // although the window has had two addresses.
    EXPECT_EQ(w->navigations, std::vector<std::string>{"https://varnelo-app-ui.localhost/login"});
    EXPECT_EQ(w->scripts.size(), 1u);
    EXPECT_EQ(w->deleted_cookies, std::vector<Cookie>{c});
    EXPECT_TRUE(w->cookies.empty());
    EXPECT_EQ(w->cleared_data, 1);
    EXPECT_EQ(shell.window_url("main"), "https://varnelo-app-ui.localhost/login");
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
    // Attempts are listed in call order whether they succeed or not: "focus other" is there
    // although no such window exists. The reads made above, such as window() and window_url(), add
    // nothing.
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"create main", "create main", "hide main", "title main",
                                                         "badge main", "navigate main", "eval main",
                                                         "delete_cookie main", "clear main", "focus other"}));
    // Makes an operation fail by its name although the window exists, so callers can be tested
    // against a shell that refuses.
    shell.set_failing("show");
    EXPECT_FALSE(shell.show_window("main"));
}

TEST(FakeShell, SchemeRequestsAreAnsweredOnceFromAnyThread) {
    FakeShell shell;
    std::vector<std::thread> workers;
    std::thread::id handled_on;
    // The handler runs on the main thread and passes a copy of the responder to a worker. Both
    // copies stand for the same request, so the first answer counts and the second changes
    // nothing.
    shell.register_scheme("varnelo-app-ui", [&](SchemeRequest request, SchemeResponder respond) {
        handled_on = std::this_thread::get_id();
        workers.emplace_back([request = std::move(request), respond] {
            respond(SchemeResponse{200, {{"content-type", "text/plain"}}, to_bytes(request.uri)});
            respond(SchemeResponse{500, {}, {}});  // ignored
        });
    });
    shell.start();
    // The host is matched against the scheme name without regard to case, yet the handler receives
    // the URI as it was written. The echoed body proves the latter.
    auto answer = shell.inject_request({"main", "GET", "https://VARNELO-APP-UI.localhost/mail", {}, {}}).get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(to_string(answer.body), "https://VARNELO-APP-UI.localhost/mail");
    EXPECT_EQ(handled_on, shell.call_on_main([] { return std::this_thread::get_id(); }));
    // With no scheme registered for the host, the future still completes, with status 0, so a
    // caller never hangs on it.
    EXPECT_EQ(shell.inject_request({"main", "GET", "https://other.localhost/", {}, {}}).get().status, 0);
    // A std::thread destroyed while joinable terminates the program, so the workers are joined
    // before the vector goes out of scope.
    for (auto& t : workers) t.join();
}

TEST(FakeShell, WindowEventsAndDecisions) {
    FakeShell shell;
    shell.start();
    ASSERT_TRUE(shell.create_window(spec("main")));
    std::vector<WindowEventKind> seen;
    // The handler holds this by reference, so flipping it later turns the same handler from
    // refusing a close into allowing it.
    bool keep = true;
    shell.set_window_event_handler("main", [&](const WindowEvent& e, WindowEventContext& ctx) {
        seen.push_back(e.kind);
        if (e.kind == WindowEventKind::close_requested && keep) ctx.prevent_close();
    });
    shell.set_navigation_handler("main", [](const std::string& url) { return url.starts_with("https://ok."); });
    // A refused navigation leaves the window's address alone; the accepted one after it becomes
    // the new address.
    EXPECT_FALSE(shell.inject_navigation("main", "https://evil.example/"));
    EXPECT_TRUE(shell.inject_navigation("main", "https://ok.example/"));
    EXPECT_EQ(shell.window("main")->url, "https://ok.example/");

    // Without a new-window handler the request is denied.
    EXPECT_TRUE(std::holds_alternative<NewWindowDeny>(shell.inject_new_window("main", "https://x/")));
    // The spec names no address and no opener. The shell fills in the requested URL and the asking
    // window, as the checks on w2 show. The 1 by 1 fallback would appear if the requested size
    // were lost on the way.
    shell.set_new_window_handler("main", [](const std::string&, const WindowFeatures& f) -> NewWindowDecision {
        WindowSpec s;
        s.label = "mail-1";
        s.size = f.size.value_or(Size{1, 1});
        return NewWindowCreate{s};
    });
    auto made = shell.inject_new_window("main", "https://varnelo-app-ui.localhost/window/a", {Size{640, 480}, {}, {}});
    ASSERT_TRUE(std::holds_alternative<NewWindowCreate>(made));
    auto w2 = shell.window("mail-1");
    ASSERT_TRUE(w2);
    EXPECT_EQ(w2->url, "https://varnelo-app-ui.localhost/window/a");
    EXPECT_EQ(w2->spec.opener, "main");
    EXPECT_EQ(w2->spec.size, (Size{640, 480}));

    // The event is passed by reference, so the handler answers twice: the return value allows the
    // download, and the changed destination is seen by whoever injected it.
    shell.set_download_handler("main", [](DownloadEvent& e) {
        if (auto* r = std::get_if<DownloadRequested>(&e)) r->destination = "/downloads/a (1).pdf";
        return true;
    });
    DownloadEvent dl = DownloadRequested{"https://x/a.pdf", "/downloads/a.pdf"};
    EXPECT_TRUE(shell.inject_download("main", dl));
    EXPECT_EQ(std::get<DownloadRequested>(dl).destination, "/downloads/a (1).pdf");

    EXPECT_FALSE(shell.inject_close_request("main"));
    EXPECT_TRUE(shell.window("main"));
    keep = false;
    EXPECT_TRUE(shell.inject_close_request("main"));
    EXPECT_FALSE(shell.window("main"));
    // Both close requests reach the handler, the prevented one too, while "destroyed" follows just
    // the one that went through.
    EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::close_requested, WindowEventKind::close_requested,
                                                  WindowEventKind::destroyed}));
    EXPECT_FALSE(shell.exit_code()) << "another window is still open";
    EXPECT_TRUE(shell.close_window("mail-1"));
    shell.wait_idle();
    // The loop had already ended with 0 when "mail-1" closed, so the 9 given here is not used.
    EXPECT_EQ(shell.stop(9), 0) << "the last window closing ended the loop with 0";
}

TEST(FakeShell, TrayEventsReachTheirHandlersOnTheMainThread) {
    FakeShell shell;
    shell.start();
    std::vector<std::string> got;
    // The suffix records the thread inside the handler itself, so a call from the wrong thread
    // would show up as "left" without "@main".
    shell.set_tray_click_handler([&](const TrayClick& c) {
        got.push_back(std::string(c.button == MouseButton::left ? "left" : "other") + (shell.on_main_thread() ? "@main" : ""));
    });
    shell.set_tray_menu_handler([&](const std::string& id) { got.push_back(id); });
    // The handler is already set here, so a click that was delivered would add an entry to got and
    // break the comparison below.
    shell.inject_tray_click({});  // no tray yet: nothing
    ASSERT_TRUE(shell.create_tray({"main", "Varnelo Mail", {{"open", "Oeffnen"}, {"quit", "Beenden"}}, false, {}}));
    shell.inject_tray_click({MouseButton::left, ButtonState::up, false});
    shell.inject_tray_menu("quit");
    EXPECT_EQ(got, (std::vector<std::string>{"left@main", "quit"}));
    EXPECT_EQ(shell.tray()->menu.size(), 2u);
}

TEST(FakeShell, CookiesAreReadAwayFromTheMainThreadOnly) {
    FakeShell shell;
    shell.start();
    ASSERT_TRUE(shell.create_window(spec("main")));
    std::vector<Cookie> jar{{"a", "1", "server.example", "/", false, false, {}},
                            {"b", "2", ".server.example", "/api", true, true, 1700000000},
                            {"c", "3", "other.example", "/", false, false, {}}};
    shell.set_cookies("main", jar);
    auto got = shell.get_cookies("main", "https://mail.server.example/api/jmap");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Cookie>{jar[1]})) << "a is host-only for server.example";
    EXPECT_EQ(shell.get_cookies("main", "https://server.example/")->size(), 1u);
    EXPECT_FALSE(shell.get_cookies("nowhere", "https://server.example/"));
    // The read is refused with an error on the main thread, where a real web view's answer would
    // have to arrive, instead of blocking there.
    auto on_main = shell.call_on_main([&] { return shell.get_cookies("main", "https://server.example/"); });
    ASSERT_FALSE(on_main);
    EXPECT_EQ(on_main.error().code, "on_main_thread");
}

TEST(FakeShell, CookieMatching) {
    struct Case {
        Cookie cookie;
        std::string url;
        bool match;
    };
    // The rows cover, in order: exact host, port and query ignored, a host that merely ends in the
    // same letters, a leading dot admitting a subdomain, no dot refusing it, a path outside the
    // cookie's, a secure cookie over http, and an empty domain, which matches nothing.
    const std::vector<Case> cases{
        {{"n", "v", "server.example", "/", false, false, {}}, "https://server.example/", true},
        {{"n", "v", "server.example", "/", false, false, {}}, "https://server.example:8443/x?y", true},
        {{"n", "v", "server.example", "/", false, false, {}}, "https://evilserver.example/", false},
        {{"n", "v", ".server.example", "/", false, false, {}}, "https://a.server.example/", true},
        {{"n", "v", "server.example", "/", false, false, {}}, "https://a.server.example/", false},
        {{"n", "v", "server.example", "/api", false, false, {}}, "https://server.example/", false},
        {{"n", "v", "server.example", "/", true, false, {}}, "http://server.example/", false},
        {{"n", "v", "", "/", false, false, {}}, "https://server.example/", false},
    };
    for (auto& c : cases) EXPECT_EQ(FakeShell::cookie_matches(c.cookie, c.url), c.match) << c.cookie.domain << " " << c.url;
}

}  // namespace
}  // namespace vn::platform
