/*
 * Keeps each window's handlers and the tray's id for the backends, and turns what the handlers
 * answer into decisions. An event takes the same path throughout: the handler is copied out under
 * the mutex, the lock is released, and only then is the copy called. A handler may therefore set
 * or drop handlers itself without blocking on the non-recursive mutex. Tray operations run through
 * call_on_main, and the tray id they record decides whether later tooltips and tray events are let
 * through.
 */
#include "platform/window_core.h"

namespace vn::platform {

const char* window_op_name(WindowOp op) {
    switch (op) {
        case WindowOp::show: return "show";
        case WindowOp::hide: return "hide";
        case WindowOp::unminimize: return "unminimize";
        case WindowOp::minimize: return "minimize";
        case WindowOp::focus: return "focus";
        case WindowOp::close: return "close";
        case WindowOp::title: return "title";
        case WindowOp::badge: return "badge";
        case WindowOp::navigate: return "navigate";
        case WindowOp::eval: return "eval";
        case WindowOp::delete_cookie: return "delete_cookie";
        case WindowOp::clear: return "clear";
    }
    // Reached only by a value that is no enumerator; as the switch has no default, compilers can
    // warn when a new operation lacks its name.
    return "?";
}

std::unexpected<Error> no_window(const std::string& label) { return fail(ErrorKind::not_found, "no window " + label); }

template <class T>
T WindowRules::handler_in(const std::map<std::string, T>& handlers, const std::string& label) {
    // The caller holds mutex_. The result is a copy, so it stays callable after its entry is
    // replaced or erased; an unknown label gives an empty handler.
    auto it = handlers.find(label);
    return it == handlers.end() ? T{} : it->second;
}

void WindowRules::set_navigation_handler(const std::string& label, NavigationHandler handler) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier handler. The window need not exist yet, so handlers can be in place
    // before its first event.
    navigation_handlers_[label] = std::move(handler);
}
void WindowRules::set_new_window_handler(const std::string& label, NewWindowHandler handler) {
    std::lock_guard lock(mutex_);
    new_window_handlers_[label] = std::move(handler);
}
void WindowRules::set_download_handler(const std::string& label, DownloadHandler handler) {
    std::lock_guard lock(mutex_);
    download_handlers_[label] = std::move(handler);
}
void WindowRules::set_window_event_handler(const std::string& label, WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    window_event_handlers_[label] = std::move(handler);
}
void WindowRules::set_tray_click_handler(TrayClickHandler handler) {
    std::lock_guard lock(mutex_);
    tray_click_handler_ = std::move(handler);
}
void WindowRules::set_tray_menu_handler(TrayMenuHandler handler) {
    std::lock_guard lock(mutex_);
    tray_menu_handler_ = std::move(handler);
}

NavigationHandler WindowRules::navigation_handler(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return handler_in(navigation_handlers_, label);
}
NewWindowHandler WindowRules::new_window_handler(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return handler_in(new_window_handlers_, label);
}

bool WindowRules::decide_download(const std::string& label, DownloadEvent& event) const {
    DownloadHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_in(download_handlers_, label);
    }
    return handler ? handler(event) : true;
}

bool WindowRules::decide_close(const std::string& label) const {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_in(window_event_handlers_, label);
    }
    bool prevented = false;
    if (handler) {
        // The callback refers to a local variable, so it counts only while the handler runs and
        // must not be kept for later. One call or several leave prevented true, and the close is
        // refused.
        WindowEventContext context{label, [&prevented] { prevented = true; }};
        handler(WindowEvent{WindowEventKind::close_requested, false}, context);
    }
    return !prevented;
}

void WindowRules::tell_window_event(const std::string& label, const WindowEvent& event) const {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_in(window_event_handlers_, label);
    }
    if (!handler) return;
    // These events have already happened, so the prevent callback does nothing.
    WindowEventContext context{label, [] {}};
    handler(event, context);
}

void WindowRules::drop_handlers(const std::string& label) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied before the erasing, since the handler still has to hear of the end. Erasing comes
        // before the call, so handlers set from within it, say for a new window with the same
        // label, survive.
        handler = handler_in(window_event_handlers_, label);
        navigation_handlers_.erase(label);
        new_window_handlers_.erase(label);
        download_handlers_.erase(label);
        window_event_handlers_.erase(label);
    }
    if (!handler) return;
    WindowEventContext context{label, [] {}};
    handler(WindowEvent{WindowEventKind::destroyed, false}, context);
}

Status WindowRules::create_tray(const TraySpec& spec) {
    return call_on_main([&]() -> Status {
        // The id is recorded only once the backend has shown the tray; a failure leaves the
        // previous id as it was.
        if (auto shown = show_tray(spec); !shown) return shown;
        std::lock_guard lock(mutex_);
        tray_id_ = spec.id;
        return ok();
    });
}

Status WindowRules::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
    return call_on_main([&]() -> Status {
        attempting("tooltip", id);
        {
            std::lock_guard lock(mutex_);
            // Without a tray the empty optional differs from any id, even an empty string, so this
            // fails too.
            if (tray_id_ != id) return fail(ErrorKind::not_found, "no tray " + id);
        }
        return show_tray_tooltip(id, tooltip);
    });
}

template <class H, class... Args>
bool WindowRules::to_tray(H WindowRules::*member, Args&&... args) const {
    H handler;
    {
        std::lock_guard lock(mutex_);
        // The result tells whether a tray exists, not whether a handler ran: a tray without a
        // click handler still gives true.
        if (!tray_id_) return false;
        handler = this->*member;
    }
    if (handler) handler(std::forward<Args>(args)...);
    return true;
}

bool WindowRules::tray_click(const TrayClick& click) const { return to_tray(&WindowRules::tray_click_handler_, click); }
bool WindowRules::tray_menu(const std::string& item) const { return to_tray(&WindowRules::tray_menu_handler_, item); }

}  // namespace vn::platform
