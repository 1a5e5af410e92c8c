// The windows of a shell backend and the rules every backend keeps for them, so that the test shell, the
// pipe shell and the desktop shell cannot drift apart: a window needs a label that no other window has, an
// operation on a window that does not exist fails with "not_found", a window's handlers go with it, events
// without a handler take the defaults (navigation allowed, new window denied, download allowed, close goes
// ahead), and the loop ends with the last window. A backend carries out what the rules let through.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace vn::platform {

// What every backend knows of a window; a backend's record adds its own parts.
struct WindowRecord {
    WindowSpec spec;
    std::string url;  // the current address: the start URL, then navigations
    std::string title;
    bool visible = true;
    bool minimized = false;
};

// The operations on an existing window that a backend carries out.
enum class WindowOp { show, hide, unminimize, minimize, focus, close, title, badge, navigate, eval, delete_cookie, clear };

struct WindowChange {
    WindowOp op = WindowOp::show;
    std::string text;  // the title, the URL or the script
    std::optional<std::uint32_t> count;  // the badge
    Cookie cookie;  // the cookie to delete
};

// Short names of the operations, "create" for a new window ("show", "title", "delete_cookie", "clear" ...).
const char* window_op_name(WindowOp op);

// The error for a label that no window has.
std::unexpected<Error> no_window(const std::string& label);

// The handlers, the tray and the events' defaults: what does not depend on a backend's window record.
class WindowRules : public Shell {
public:
    void set_navigation_handler(const std::string& label, NavigationHandler handler) override;
    void set_new_window_handler(const std::string& label, NewWindowHandler handler) override;
    void set_download_handler(const std::string& label, DownloadHandler handler) override;
    void set_window_event_handler(const std::string& label, WindowEventHandler handler) override;

    Status create_tray(const TraySpec& spec) override;
    // not_found unless the tray with that id exists.
    Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
    void set_tray_click_handler(TrayClickHandler handler) override;
    void set_tray_menu_handler(TrayMenuHandler handler) override;

protected:
    // The backend's part of the tray, on the main thread.
    virtual Status show_tray(const TraySpec& spec) = 0;
    virtual Status show_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
    // Called on the main thread before the rules look at an operation ("create", "show", ... "tooltip").
    virtual void attempting(const char* /*op*/, const std::string& /*subject*/) {}

    // The decisions on events of a window's web view, on the main thread; the window exists.
    bool decide_download(const std::string& label, DownloadEvent& event) const;
    // True when the close goes ahead; the backend then closes the window.
    bool decide_close(const std::string& label) const;
    void tell_window_event(const std::string& label, const WindowEvent& event) const;
    // False when no tray exists.
    bool tray_click(const TrayClick& click) const;
    bool tray_menu(const std::string& item) const;

    NavigationHandler navigation_handler(const std::string& label) const;
    NewWindowHandler new_window_handler(const std::string& label) const;
    // The window's handlers are dropped; its event handler, taken out, hears that it is gone.
    void drop_handlers(const std::string& label);

    // Guards the windows, the handlers and the tray; never held while a handler or a backend's hook runs.
    mutable std::mutex mutex_;

private:
    template <class T>
    static T handler_in(const std::map<std::string, T>& handlers, const std::string& label);
    // Calls the tray's handler `member` with `args`; false when no tray exists.
    template <class H, class... Args>
    bool to_tray(H WindowRules::*member, Args&&... args) const;

    std::map<std::string, NavigationHandler> navigation_handlers_;
    std::map<std::string, NewWindowHandler> new_window_handlers_;
    std::map<std::string, DownloadHandler> download_handlers_;
    std::map<std::string, WindowEventHandler> window_event_handlers_;
    TrayClickHandler tray_click_handler_;
    TrayMenuHandler tray_menu_handler_;
    std::optional<std::string> tray_id_;
};

// The table of windows with records of type W (a WindowRecord). Its operations run on the main thread and
// wait there when called from elsewhere; the table changes on the main thread only, under the lock, so
// that the main thread reads it without the lock and other threads through the copying accessors.
template <class W>
class WindowCore : public WindowRules {
public:
    Status create_window(const WindowSpec& spec) override {
        return call_on_main([&] { return open(spec); });
    }
    bool has_window(const std::string& label) override { return contains(label); }
    std::vector<std::string> window_labels() override {
        std::lock_guard lock(mutex_);
        return order_;
    }
    std::optional<std::string> window_url(const std::string& label) override {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second.url;
    }
    Status show_window(const std::string& label) override { return change(label, WindowOp::show); }
    Status hide_window(const std::string& label) override { return change(label, WindowOp::hide); }
    Status unminimize_window(const std::string& label) override { return change(label, WindowOp::unminimize); }
    Status minimize_window(const std::string& label) override { return change(label, WindowOp::minimize); }
    Status focus_window(const std::string& label) override { return change(label, WindowOp::focus); }
    Status close_window(const std::string& label) override { return change(label, WindowOp::close); }
    Status set_window_title(const std::string& label, const std::string& title) override {
        return change(label, WindowOp::title, title);
    }
    Status set_badge(const std::string& label, std::optional<std::uint32_t> count) override {
        return change(label, WindowOp::badge, {}, count);
    }
    Status navigate(const std::string& label, const std::string& url) override {
        return change(label, WindowOp::navigate, url);
    }
    Status eval_script(const std::string& label, const std::string& script) override {
        return change(label, WindowOp::eval, script);
    }
    Status delete_cookie(const std::string& label, const Cookie& cookie) override {
        return change(label, WindowOp::delete_cookie, {}, {}, cookie);
    }
    Status clear_browsing_data(const std::string& label) override { return change(label, WindowOp::clear); }

protected:
    // The backend's part of a new window, whose record is in the table already; a failure takes it out
    // again. `asker`: the window whose page asked for it, null for create_window.
    virtual Status open_window(W& window, W* asker) = 0;
    // The backend's part of an operation on an existing window. For `close` the window is taken out after
    // it, unless the backend's own close took it out already (through `window_gone`).
    virtual Status carry_out(W& window, const WindowChange& change) = 0;
    // The window is out of the table, its handler not yet told.
    virtual void window_closed(const std::string& /*label*/) {}
    // The last window has gone: a desktop shell ends then by default.
    virtual void last_window_closed() = 0;

    // Main thread. A new window after the rules: a label, not taken.
    Status open(const WindowSpec& spec, W* asker = nullptr) {
        attempting("create", spec.label);
        if (spec.label.empty()) return fail_coded(ErrorKind::invalid, "bad_label", "a window needs a label");
        if (find(spec.label)) return fail_coded(ErrorKind::conflict, "window_exists", spec.label);
        W* made = nullptr;
        {
            std::lock_guard lock(mutex_);
            W record;
            record.spec = spec;
            record.url = spec.url;
            record.title = spec.title;
            record.visible = spec.visible;
            made = &windows_.emplace(spec.label, std::move(record)).first->second;
            order_.push_back(spec.label);
        }
        if (auto opened = open_window(*made, asker); !opened) {
            std::lock_guard lock(mutex_);
            windows_.erase(spec.label);
            std::erase(order_, spec.label);
            return opened;
        }
        return ok();
    }

    // Main thread: the window's record, or null. Its address stays until the window is gone.
    W* find(const std::string& label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }
    // Any thread.
    bool contains(const std::string& label) const {
        std::lock_guard lock(mutex_);
        return windows_.contains(label);
    }
    std::optional<W> copy(const std::string& label) const {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        return it->second;
    }
    // Main thread: the first window for which `pred(record)` holds, or null.
    template <class P>
    W* find_if(P pred) {
        for (auto& [label, w] : windows_)
            if (pred(w)) return &w;
        return nullptr;
    }

    // Main thread. Navigation, allowed without a handler; an allowed one becomes the current address.
    bool decide_navigation(const std::string& label, const std::string& url) {
        auto handler = navigation_handler(label);
        bool allow = handler ? handler(url) : true;
        if (allow) {
            std::lock_guard lock(mutex_);
            if (auto it = windows_.find(label); it != windows_.end()) it->second.url = url;
        }
        return allow;
    }
    // Main thread. A page's request for a window, denied without a handler. A window to create gets the
    // requested URL and the asking window as its opener unless the handler chose others, and is created
    // here; one that cannot be created is denied.
    NewWindowDecision decide_new_window(const std::string& label, const std::string& url, WindowFeatures features) {
        features.opener = label;
        auto handler = new_window_handler(label);
        NewWindowDecision decision = handler ? handler(url, features) : NewWindowDecision{NewWindowDeny{}};
        if (auto* create = std::get_if<NewWindowCreate>(&decision)) {
            if (create->window.url.empty()) create->window.url = url;
            if (!create->window.opener) create->window.opener = label;
            if (!open(create->window, find(label))) return NewWindowDeny{};
        }
        return decision;
    }

    // Main thread. A window that is gone: out of the table, its handlers dropped (its event handler told),
    // and with the last one the loop's end.
    void window_gone(const std::string& label) {
        {
            std::lock_guard lock(mutex_);
            if (!windows_.erase(label)) return;
            std::erase(order_, label);
        }
        window_closed(label);
        drop_handlers(label);
        if (windows_.empty()) last_window_closed();
    }

    // Main thread: every record taken out at once, no handler told (the shell is going away).
    std::map<std::string, W> take_all() {
        std::lock_guard lock(mutex_);
        order_.clear();
        return std::exchange(windows_, {});
    }

private:
    Status change(const std::string& label, WindowOp op, std::string text = {},
                  std::optional<std::uint32_t> count = {}, const Cookie& cookie = {}) {
        WindowChange what;
        what.op = op;
        what.text = std::move(text);
        what.count = count;
        what.cookie = cookie;
        return call_on_main([&]() -> Status {
            attempting(window_op_name(what.op), label);
            W* w = find(label);
            if (!w) return no_window(label);
            if (auto done = carry_out(*w, what); !done) return done;
            // A handler the backend's change woke may have closed the window already.
            if (what.op == WindowOp::close) window_gone(label);
            w = find(label);
            if (!w) return ok();
            std::lock_guard lock(mutex_);
            switch (what.op) {
                case WindowOp::show: w->visible = true; break;
                case WindowOp::hide: w->visible = false; break;
                case WindowOp::unminimize: w->minimized = false; break;
                case WindowOp::minimize: w->minimized = true; break;
                case WindowOp::title: w->title = what.text; break;
                case WindowOp::navigate: w->url = what.text; break;
                default: break;
            }
            return ok();
        });
    }

    std::map<std::string, W> windows_;
    std::vector<std::string> order_;
};

}  // namespace vn::platform
