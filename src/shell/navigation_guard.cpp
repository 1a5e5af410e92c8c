/*
 * Decides for each navigation of an app window whether it stays, is swapped for another page, or
 * goes to the browser. guard_navigation sorts the address by origin: app pages first, then pages
 * of the gateway's current server, then the rest. A swap refuses the running navigation and queues
 * a new one through redirect_window. State and Gate are fetched from the shell on each call, so a
 * guard can be installed before they exist.
 */
#include "shell/navigation_guard.h"

#include <array>
#include <thread>
#include <utility>

#include "api/server_switch.h"
#include "common/form_urlencoded.h"
#include "gate/gate.h"
#include "gate/policy_server.h"
#include "shell/sign_in.h"
#include "shell/ui_scheme.h"
#include "state/state.h"
#include "store/outbox.h"

namespace vn::shell {

namespace {

constexpr std::array<std::string_view, 3> kLoginPaths = {"/login", "/einrichten", "/kennwort-vergessen"};

bool same_origin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port_or_default() == b.port_or_default();
}

void spawn(const AppHandle& app, std::function<void()> task) {
    if (app.spawn_thread) app.spawn_thread(std::move(task));
    else std::thread(std::move(task)).detach();
}

// The page that replaces an app sign-in path; none when the server's page cannot be formed.
std::optional<Url> sign_in_target(State& state, gate::Gate& gate, const Url& server, const Url& app_page) {
    // The order matters: revocation and a missing configuration win over the two sign-out marks
    // and leave them set. Each mark is cleared by the exchange that reads it, so it steers one
    // sign-in attempt; when the first applies, the second stays for a later one.
    if (state.revoked.load()) return app_ui_url("/mail");
    if (!gate.configured.load()) return app_ui_url("/start");
    if (state.show_start_after_sign_out.exchange(false)) return app_ui_url("/start");
    // A sign-out under a policy server that could not be reached: the cached mail, not a sign-in page the
    // server cannot show.
    if (state.show_mail_after_sign_out.exchange(false)) return app_ui_url("/mail");
    // Only the path moves over to the server. The app page's query and fragment are dropped, and
    // login_url then adds the hints.
    Url page = server;
    page.set_path(app_page.path());
    page.set_query(std::nullopt);
    page.set_fragment(std::nullopt);
    auto hinted = login_url(std::move(page), app_page.path(), state);
    if (!hinted) return std::nullopt;
    return *hinted;
}

}  // namespace

bool is_ui_origin(const Url& url, const Url& ui_root) { return same_origin(url, ui_root); }

bool is_login_path(std::string_view path) {
    for (auto login : kLoginPaths) {
        if (path == login) return true;
        // The slash check keeps "/loginx" out while "/login/x" matches; the size test before it
        // keeps the index inside the path.
        if (path.size() > login.size() && path.starts_with(login) && path[login.size()] == '/') return true;
    }
    return false;
}

// Reads the state without changing it, but needs state.store to be set. A further account with two
// waiting messages and no known address gives "app=1&weiteres=1&ausgang=2". The fragment is not
// part of the HTTP request, so only scripts on the page see the hints.
Result<Url> login_url(Result<Url> page, std::string_view app_path, State& state) {
    if (!page || app_path != "/login") return page;
    FormPairs hints{{"app", "1"}};
    if (state.further_account.load()) {
        hints.emplace_back("weiteres", "1");
    } else {
        // A recorded return server gives the same hint as a further account. "anderer" is added
        // only when there is neither, and no policy fixes the server.
        bool returning = state.return_server.with([](const std::optional<Url>& s) { return s.has_value(); });
        if (returning) hints.emplace_back("weiteres", "1");
        else if (!gate::policy_server_url(state.policies)) hints.emplace_back("anderer", "1");
    }
    auto address = state.next_address.with([](const std::optional<std::string>& a) { return a; });
    if (address) hints.emplace_back("login_hint", *address);
    if (auto waiting = store::count_pending_outbox(*state.store); waiting > 0)
        hints.emplace_back("ausgang", std::to_string(waiting));
    page->set_fragment(encode_form(hints));
    return page;
}

void go_back_to_previous_server(State& state) {
    state.further_account.store(false);
    // Taking the value out and clearing it in one step means a second call finds nothing and
    // leaves the server alone.
    auto taken = state.return_server.with([](std::optional<Url>& s) { return std::exchange(s, std::nullopt); });
    if (taken) use_server(state, *taken);
}

// The task holds its own copies of label and address, since the caller's references may be gone
// when it runs. The raw shell pointer must still be valid then.
void redirect_window(const AppHandle& app, const std::string& label, const Url& target) {
    platform::Shell* shell = app.shell;
    if (!shell || !shell->has_window(label)) return;
    // Queued behind the running handler, so the shell has its answer before the new navigation starts.
    shell->post_to_main([shell, label, href = target.href()] { (void)shell->navigate(label, href); });
}

bool guard_navigation(const AppHandle& app, const std::string& label, const std::string& url_text) {
    auto state = app.shell ? app.shell->state<State>() : nullptr;
    auto gate = state ? state->gate : nullptr;
    auto parsed = Url::parse(url_text);
    if (!parsed) return false;  // nothing a window could show
    const Url& url = *parsed;
    // These schemes are let through before the state is looked at, so they also work during
    // start-up.
    if (url.scheme() == "about" || url.scheme() == "blob" || url.scheme() == "data") return true;
    if (!state || !gate) return is_ui_origin(url, app_ui_url("/"));  // before start-up finished
    Url server = gate::current_server_url(*gate);
    Url ui_root = app_ui_url("/");

    if (is_ui_origin(url, ui_root)) {
        // An app sign-in path is refused even when no target could be formed; the window then
        // stays where it is.
        if (is_login_path(url.path())) {
            if (auto target = sign_in_target(*state, *gate, server, url)) redirect_window(app, label, *target);
            return false;
        }
        // Reaching any other app page in the main window ends an attempt to add an account, so the
        // previous server becomes current again. Other windows leave it alone.
        if (label == "main") go_back_to_previous_server(*state);
        return true;
    }
    if (same_origin(url, server)) {
        const std::string& path = url.path();
        if (path == "/anderer-server") {
            redirect_window(app, label, app_ui_url("/start"));
            return false;
        }
        if (path == "/konten") {
            if (label == "main") go_back_to_previous_server(*state);
            redirect_window(app, label, app_ui_url("/konten"));
            return false;
        }
        if (is_login_path(path) || path.starts_with("/_next/") || path.starts_with("/api/")) return true;
        // Arriving here means the server has left its sign-in pages. The hand-over runs on its own
        // thread because this handler must not wait; app and label are copied for it.
        if (path == "/" || path.starts_with("/mail")) {
            spawn(app, [app, label] { complete_sign_in(app, label); });
            return false;
        }
    }
    // Also reached by server pages that match none of the paths above, such as "/hilfe".
    desktop::open_external(app.launcher, url);
    return false;
}

platform::NavigationHandler navigation_guard_for(AppHandle app, std::string label) {
    // The handler owns its app and label, so it can outlive the caller's objects.
    return [app = std::move(app), label = std::move(label)](const std::string& url) {
        return guard_navigation(app, label, url);
    };
}

}  // namespace vn::shell
