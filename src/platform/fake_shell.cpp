#include "platform/fake_shell.h"

#include <algorithm>

namespace vn::platform {

FakeShell::~FakeShell() {
    if (thread_.joinable()) stop();
}

void FakeShell::start(std::function<void()> on_ready) {
    std::promise<void> running;
    auto started = running.get_future();
    thread_ = std::thread([this, on_ready = std::move(on_ready), running = std::move(running)]() mutable {
        int code = run([&] {
            running.set_value();
            if (on_ready) on_ready();
        });
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    });
    started.wait();
}

int FakeShell::stop(int code) {
    loop_.exit(code);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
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

std::optional<FakeShell::Window> FakeShell::window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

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
        if (auto it = windows_.find(label); it != windows_.end()) it->second.cookies = std::move(cookies);
    });
}

template <class T>
T FakeShell::handler_for(const std::map<std::string, T>& handlers, const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = handlers.find(label);
    return it == handlers.end() ? T{} : it->second;
}

// ---- injected events ----

std::future<SchemeResponse> FakeShell::inject_request(SchemeRequest request) {
    auto promise = std::make_shared<std::promise<SchemeResponse>>();
    auto future = promise->get_future();
    post_to_main([this, promise, request = std::move(request)]() mutable {
        SchemeHandler handler;
        {
            std::lock_guard lock(mutex_);
            for (auto& [name, h] : schemes_)
                if (uri_belongs_to_scheme(name, request.uri)) handler = h;
        }
        if (!handler) {
            promise->set_value(SchemeResponse{0, {}, {}});
            return;
        }
        auto answered = std::make_shared<std::once_flag>();
        handler(std::move(request), [promise, answered](SchemeResponse response) {
            std::call_once(*answered, [&] { promise->set_value(std::move(response)); });
        });
    });
    return future;
}

bool FakeShell::inject_navigation(const std::string& label, const std::string& url) {
    return call_on_main([&] {
        if (!window(label)) return false;
        auto handler = handler_for(navigation_handlers_, label);
        bool allow = handler ? handler(url) : true;
        if (allow) {
            std::lock_guard lock(mutex_);
            if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
        }
        return allow;
    });
}

NewWindowDecision FakeShell::inject_new_window(const std::string& label, const std::string& url,
                                               WindowFeatures features) {
    return call_on_main([&]() -> NewWindowDecision {
        if (!window(label)) return NewWindowDeny{};
        features.opener = label;
        auto handler = handler_for(new_window_handlers_, label);
        NewWindowDecision decision = handler ? handler(url, features) : NewWindowDecision{NewWindowDeny{}};
        if (auto* create = std::get_if<NewWindowCreate>(&decision)) {
            if (create->window.url.empty()) create->window.url = url;
            if (!create->window.opener) create->window.opener = label;
            if (!create_window_main(create->window)) return NewWindowDeny{};
        }
        return decision;
    });
}

bool FakeShell::inject_download(const std::string& label, DownloadEvent& event) {
    return call_on_main([&] {
        if (!window(label)) return false;
        auto handler = handler_for(download_handlers_, label);
        return handler ? handler(event) : true;
    });
}

bool FakeShell::inject_close_request(const std::string& label) {
    return call_on_main([&] {
        if (!window(label)) return false;
        bool prevented = false;
        if (auto handler = handler_for(window_event_handlers_, label)) {
            WindowEventContext context{label, [&prevented] { prevented = true; }};
            handler(WindowEvent{WindowEventKind::close_requested, false}, context);
        }
        if (!prevented) destroy_window(label);
        return !prevented;
    });
}

void FakeShell::inject_tray_click(const TrayClick& click) {
    call_on_main([&] {
        TrayClickHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (!tray_) return;
            handler = tray_click_handler_;
        }
        if (handler) handler(click);
    });
}

void FakeShell::inject_tray_menu(const std::string& item_id) {
    call_on_main([&] {
        TrayMenuHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (!tray_) return;
            handler = tray_menu_handler_;
        }
        if (handler) handler(item_id);
    });
}

// ---- windows ----

Status FakeShell::create_window_main(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    actions_.push_back("create " + spec.label);
    if (failing_.contains("create")) return fail("shell", "create failed");
    if (spec.label.empty()) return fail("bad_label", "a window needs a label");
    if (windows_.contains(spec.label)) return fail("window_exists", spec.label);
    Window w;
    w.spec = spec;
    w.url = spec.url;
    w.title = spec.title;
    w.visible = spec.visible;
    windows_[spec.label] = std::move(w);
    window_order_.push_back(spec.label);
    return ok();
}

Status FakeShell::create_window(const WindowSpec& spec) {
    return call_on_main([&] { return create_window_main(spec); });
}

bool FakeShell::has_window(const std::string& label) {
    return call_on_main([&] { return window(label).has_value(); });
}

std::vector<std::string> FakeShell::window_labels() {
    return call_on_main([&] {
        std::lock_guard lock(mutex_);
        return window_order_;
    });
}

std::optional<std::string> FakeShell::window_url(const std::string& label) {
    return call_on_main([&]() -> std::optional<std::string> {
        auto w = window(label);
        if (!w) return std::nullopt;
        return w->url;
    });
}

Status FakeShell::window_op(const std::string& op, const std::string& label, const std::function<void(Window&)>& change) {
    return call_on_main([&]() -> Status {
        std::lock_guard lock(mutex_);
        actions_.push_back(op + " " + label);
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail("not_found", "no window " + label);
        if (failing_.contains(op)) return fail("shell", op + " failed");
        if (change) change(it->second);
        return ok();
    });
}

Status FakeShell::show_window(const std::string& label) {
    return window_op("show", label, [](Window& w) { w.visible = true; });
}
Status FakeShell::hide_window(const std::string& label) {
    return window_op("hide", label, [](Window& w) { w.visible = false; });
}
Status FakeShell::unminimize_window(const std::string& label) {
    return window_op("unminimize", label, [](Window& w) { w.minimized = false; });
}
Status FakeShell::focus_window(const std::string& label) {
    return window_op("focus", label, [](Window& w) { w.focused = true; });
}
Status FakeShell::set_window_title(const std::string& label, const std::string& title) {
    return window_op("title", label, [&](Window& w) { w.title = title; });
}
Status FakeShell::set_badge(const std::string& label, std::optional<std::uint32_t> count) {
    return window_op("badge", label, [&](Window& w) { w.badge = count; });
}
Status FakeShell::navigate(const std::string& label, const std::string& url) {
    return window_op("navigate", label, [&](Window& w) {
        w.navigations.push_back(url);
        w.url = url;
    });
}
Status FakeShell::eval_script(const std::string& label, const std::string& script) {
    return window_op("eval", label, [&](Window& w) { w.scripts.push_back(script); });
}
Status FakeShell::delete_cookie(const std::string& label, const Cookie& cookie) {
    return window_op("delete_cookie", label, [&](Window& w) {
        w.deleted_cookies.push_back(cookie);
        std::erase_if(w.cookies, [&](const Cookie& c) {
            return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
        });
    });
}
Status FakeShell::clear_browsing_data(const std::string& label) {
    return window_op("clear", label, [](Window& w) {
        ++w.cleared_data;
        w.cookies.clear();
    });
}

Status FakeShell::close_window(const std::string& label) {
    auto closing = window_op("close", label, nullptr);
    if (!closing) return closing;
    call_on_main([&] { destroy_window(label); });
    return ok();
}

// Main thread. With the last window gone the loop ends, as a desktop shell does by default.
void FakeShell::destroy_window(const std::string& label) {
    WindowEventHandler handler;
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        if (!windows_.erase(label)) return;
        std::erase(window_order_, label);
        auto h = window_event_handlers_.find(label);
        if (h != window_event_handlers_.end()) handler = h->second;
        navigation_handlers_.erase(label);
        new_window_handlers_.erase(label);
        download_handlers_.erase(label);
        window_event_handlers_.erase(label);
        last = windows_.empty();
    }
    if (handler) {
        WindowEventContext context{label, [] {}};
        handler(WindowEvent{WindowEventKind::destroyed, false}, context);
    }
    if (last) loop_.exit(0);
}

// ---- cookies ----

bool FakeShell::cookie_matches(const Cookie& cookie, const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return false;
    std::string scheme = url.substr(0, scheme_end);
    auto rest = url.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?#");
    std::string host = rest.substr(0, slash);
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host = host.substr(0, colon);
    std::string path = slash == std::string::npos || rest[slash] != '/' ? "/" : rest.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    // A leading dot means the domain and its sub-domains; without it the cookie is the host's alone.
    std::string domain = cookie.domain;
    bool subdomains = !domain.empty() && domain.front() == '.';
    if (subdomains) domain.erase(0, 1);
    bool host_ok = host == domain || (subdomains && host.ends_with("." + domain));
    bool path_ok = path.starts_with(cookie.path);
    bool secure_ok = !cookie.secure || scheme == "https";
    return !domain.empty() && host_ok && path_ok && secure_ok;
}

Result<std::vector<Cookie>> FakeShell::get_cookies(const std::string& label, const std::string& url) {
    if (on_main_thread()) return fail("on_main_thread", "cookies are read away from the main thread");
    return call_on_main([&]() -> Result<std::vector<Cookie>> {
        auto w = window(label);
        if (!w) return fail("not_found", "no window " + label);
        std::vector<Cookie> found;
        for (auto& c : w->cookies)
            if (cookie_matches(c, url)) found.push_back(c);
        return found;
    });
}

// ---- handlers, scheme, tray ----

void FakeShell::register_scheme(const std::string& name, SchemeHandler handler) {
    std::lock_guard lock(mutex_);
    schemes_[name] = std::move(handler);
}
void FakeShell::set_navigation_handler(const std::string& label, NavigationHandler handler) {
    std::lock_guard lock(mutex_);
    navigation_handlers_[label] = std::move(handler);
}
void FakeShell::set_new_window_handler(const std::string& label, NewWindowHandler handler) {
    std::lock_guard lock(mutex_);
    new_window_handlers_[label] = std::move(handler);
}
void FakeShell::set_download_handler(const std::string& label, DownloadHandler handler) {
    std::lock_guard lock(mutex_);
    download_handlers_[label] = std::move(handler);
}
void FakeShell::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    window_event_handlers_[label] = std::move(handler);
}
void FakeShell::set_tray_click_handler(TrayClickHandler handler) {
    std::lock_guard lock(mutex_);
    tray_click_handler_ = std::move(handler);
}
void FakeShell::set_tray_menu_handler(TrayMenuHandler handler) {
    std::lock_guard lock(mutex_);
    tray_menu_handler_ = std::move(handler);
}

Status FakeShell::create_tray(const TraySpec& spec) {
    return call_on_main([&]() -> Status {
        std::lock_guard lock(mutex_);
        actions_.push_back("tray");
        if (failing_.contains("tray")) return fail("shell", "tray failed");
        tray_ = spec;
        return ok();
    });
}

Status FakeShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
    return call_on_main([&]() -> Status {
        std::lock_guard lock(mutex_);
        actions_.push_back("tooltip " + id);
        if (failing_.contains("tooltip")) return fail("shell", "tooltip failed");
        if (!tray_ || tray_->id != id) return fail("not_found", "no tray " + id);
        tray_->tooltip = tooltip;
        return ok();
    });
}

}  // namespace vn::platform
