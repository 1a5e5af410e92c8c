/*
 * Plays a desktop shell in memory. start puts the main loop on its own thread; injected events are
 * carried to that thread and decided there by the handlers of the window core, and all but scheme
 * requests make the caller wait for the outcome. Operations that the core asks for end in
 * open_window, carry_out and the tray methods, which change records instead of a screen and fail
 * when set_failing has named them. The records, the failure switches and the scheme handlers share
 * one lock, so a test can read them from its own thread.
 */
#include "platform/fake_shell.h"

#include <algorithm>

namespace vn::platform {

FakeShell::~FakeShell() {
    // Destroying a std::thread that is still joinable would terminate the process, so a shell the
    // test left running is stopped here.
    if (thread_.joinable()) stop();
}

void FakeShell::start(std::function<void()> on_ready) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, on_ready = std::move(on_ready), running = std::move(running)]() mutable {
        // The promise is kept from inside the loop and before on_ready is called, so start can
        // return while on_ready is still at work. It lives in the thread's closure, which outlasts
        // run, so the inner lambda may hold it by reference.
        int code = run([&] {
            running.set_value();
            if (on_ready) on_ready();
        });
        // Stored as the thread's last act, so whoever has joined the thread finds the code in
        // place.
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    });
    started.wait();
}

int FakeShell::stop(int code) {
    loop_.exit(code);
    // A thread cannot join itself, so stop has to be called from outside the loop's thread.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    // The code the loop returned comes before the argument; the argument is the answer when no
    // thread started by start has stored one.
    return exit_code_.value_or(code);
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void FakeShell::wait_idle() { loop_.wait_idle(); }

int FakeShell::run(std::function<void()> on_ready) { return loop_.run(on_ready); }
void FakeShell::exit(int code) { loop_.exit(code); }
void FakeShell::post_to_main(std::function<void()> task) { loop_.post(std::move(task)); }
bool FakeShell::on_main_thread() const { return loop_.on_loop_thread(); }

// ---- records ----

std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const { return copy(label); }

std::optional<TraySpec> FakeShell::tray() const {
    std::lock_guard lock(mutex_);
    return tray_;
}

std::vector<std::string> FakeShell::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

void FakeShell::set_failing(const std::string& op, bool failing) {
    std::lock_guard lock(mutex_);
    if (failing) {
        failing_.insert(op);
    } else {
        failing_.erase(op);
    }
}

void FakeShell::set_cookies(const std::string& label, std::vector<Cookie> cookies) {
    call_on_main([&] {
        std::lock_guard lock(mutex_);
        if (auto* w = find(label)) w->cookies = std::move(cookies);
    });
}

// ---- injected events ----

std::future<SchemeResponse> FakeShell::inject_request(SchemeRequest request) {
    // The task is a std::function, which must be copyable, while a promise can only be moved;
    // hence the shared pointer. It also keeps the promise alive for a handler that answers after
    // the task has ended.
    auto promise = std::make_shared<std::promise<SchemeResponse>>();
    auto future = promise->get_future();
    post_to_main([this, promise, request = std::move(request)]() mutable {
        SchemeHandler handler;
        {
            // The handler is copied out under the lock and called without it, so it can use shell
            // methods that take the same lock.
            std::lock_guard lock(mutex_);
            for (auto& [name, h] : schemes_)
                if (uri_belongs_to_scheme(name, request.uri)) handler = h;
        }
        if (!handler) {
            promise->set_value(SchemeResponse{0, {}, {}});
            return;
        }
        // A second set_value on a promise throws, so the first answer counts and later ones are
        // dropped. The flag is shared because the callback may be copied.
        auto answered = std::make_shared<std::once_flag>();
        handler(std::move(request), [promise, answered](SchemeResponse response) {
            std::call_once(*answered, [&] { promise->set_value(std::move(response)); });
        });
    });
    return future;
}

bool FakeShell::inject_navigation(const std::string& label, const std::string& url) {
    // An unknown label gives false before any handler is asked. Capturing by reference works
    // because the caller waits here for the result.
    return call_on_main([&] { return find(label) && decide_navigation(label, url); });
}

NewWindowDecision FakeShell::inject_new_window(const std::string& label, const std::string& url,
                                               WindowFeatures features) {
    return call_on_main([&]() -> NewWindowDecision {
        if (!find(label)) return NewWindowDeny{};
        return decide_new_window(label, url, std::move(features));
    });
}

bool FakeShell::inject_download(const std::string& label, DownloadEvent& event) {
    return call_on_main([&] { return find(label) && decide_download(label, event); });
}

bool FakeShell::inject_close_request(const std::string& label) {
    return call_on_main([&] {
        // The window is taken away only once the close handler has agreed; a refusal leaves it
        // open, and an unknown label gives false too.
        if (!find(label) || !decide_close(label)) return false;
        window_gone(label);
        return true;
    });
}

void FakeShell::inject_tray_click(const TrayClick& click) {
    call_on_main([&] { (void)tray_click(click); });
}

void FakeShell::inject_tray_menu(const std::string& item_id) {
    call_on_main([&] { (void)tray_menu(item_id); });
}

// ---- windows ----

void FakeShell::attempting(const char* op, const std::string& subject) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::string(op) + " " + subject);
}

Status FakeShell::open_window(Window&, Window*) {
    std::lock_guard lock(mutex_);
    // The switch is "create", not the window's label, so while it is on each window fails to open.
    if (failing_.contains("create")) return fail_coded(ErrorKind::internal, "shell", "create failed");
    return ok();
}

Status FakeShell::carry_out(Window& w, const WindowChange& change) {
    std::lock_guard lock(mutex_);
    std::string op = window_op_name(change.op);
    // Tested before the switch below, so an operation told to fail leaves the window's record as
    // it was.
    if (failing_.contains(op)) return fail_coded(ErrorKind::internal, "shell", op + " failed");
    switch (change.op) {
        // Unsupported even when no failure was asked for, so tests meet a shell that cannot
        // minimize.
        case WindowOp::minimize: return fail(ErrorKind::unsupported, "minimize " + w.spec.label);
        case WindowOp::focus: w.focused = true; break;
        case WindowOp::badge: w.badge = change.count; break;
        case WindowOp::navigate: w.navigations.push_back(change.text); break;
        case WindowOp::eval: w.scripts.push_back(change.text); break;
        case WindowOp::delete_cookie:
            // The request is recorded even if the jar holds no such cookie. Name, domain and path
            // together identify a cookie; its value plays no part.
            w.deleted_cookies.push_back(change.cookie);
            std::erase_if(w.cookies, [&](const Cookie& c) {
                return c.name == change.cookie.name && c.domain == change.cookie.domain && c.path == change.cookie.path;
            });
            break;
        case WindowOp::clear:
            // Counts calls, so it goes up even when the jar is already empty.
            ++w.cleared_data;
            w.cookies.clear();
            break;
        // The remaining operations succeed without leaving anything in the fields kept here.
        default: break;
    }
    return ok();
}

// With the last window gone the loop ends, as a desktop shell does by default.
void FakeShell::last_window_closed() { loop_.exit(0); }

// ---- cookies ----

bool FakeShell::cookie_matches(const Cookie& cookie, const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return false;
    std::string scheme = url.substr(0, scheme_end);
    auto rest = url.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?#");
    std::string host = rest.substr(0, slash);
    // Cuts the port: "a.test:8443" becomes "a.test". A host in brackets is an IPv6 address with
    // colons of its own and is left whole.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host = host.substr(0, colon);
    // When the host is followed by nothing, or directly by a query or fragment, the path is "/".
    std::string path = slash == std::string::npos || rest[slash] != '/' ? "/" : rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    // A leading dot means the domain and its sub-domains; without it the cookie is the host's alone.
    std::string domain = cookie.domain;
    bool subdomains = !domain.empty() && domain.front() == '.';
    if (subdomains) domain.erase(0, 1);
    // The dot is put back for the comparison: ".a.test" covers "a.test" and "b.a.test" but not
    // "ba.test".
    bool host_ok = host == domain || (subdomains && host.ends_with("." + domain));
    bool path_ok = path.starts_with(cookie.path);
    bool secure_ok = !cookie.secure || scheme == "https";
    // A cookie with an empty domain, or one of a single dot, matches no address.
    return !domain.empty() && host_ok && path_ok && secure_ok;
}

Result<std::vector<Cookie>> FakeShell::get_cookies(const std::string& label, const std::string& url) {
    if (on_main_thread()) return fail_coded(ErrorKind::internal, "on_main_thread", "cookies are read away from the main thread");
    return call_on_main([&]() -> Result<std::vector<Cookie>> {
        // Works on a copy of the window's record, so the jar is filtered without holding the lock.
        auto w = copy(label);
        if (!w) return no_window(label);
        std::vector<Cookie> found;
        for (auto& c : w->cookies)
            if (cookie_matches(c, url)) found.push_back(c);
        return found;
    });
}

// ---- scheme, tray ----

void FakeShell::register_scheme(const std::string& name, SchemeHandler handler) {
    std::lock_guard lock(mutex_);
    // Registering a name again replaces its handler.
    schemes_[name] = std::move(handler);
}

Status FakeShell::show_tray(const TraySpec& spec) {
    std::lock_guard lock(mutex_);
    // Noted before the failure test, so a failed attempt shows up in actions() while the earlier
    // tray record stays.
    actions_.push_back("tray");
    if (failing_.contains("tray")) return fail_coded(ErrorKind::internal, "shell", "tray failed");
    tray_ = spec;
    return ok();
}

Status FakeShell::show_tray_tooltip(const std::string&, const std::string& tooltip) {
    std::lock_guard lock(mutex_);
    if (failing_.contains("tooltip")) return fail_coded(ErrorKind::internal, "shell", "tooltip failed");
    tray_->tooltip = tooltip;
    return ok();
}

}  // namespace vn::platform
