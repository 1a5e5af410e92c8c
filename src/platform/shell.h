// The desktop web-view shell as the program sees it: one main-thread event loop, windows with one web
// view each, the program's custom URI scheme, per-window handlers, a tray icon with a menu and the
// shell's registry of shared state, and the desktop services that come with a backend. Backends: FakeShell
// (tests), PipeShell (headless, JSON lines) and GtkShell (the desktop); platform/window_core is the part of
// their windows they share.
//
// Threads: every handler runs on the main thread. Every operation may be called from any thread; a backend
// runs it on the main thread and, called from elsewhere, waits for it. `get_cookies` is the exception: its
// answer comes from the event loop, so it must not be called on the main thread.
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/api_types.h"
#include "common/bytes.h"
#include "common/header_pairs.h"
#include "common/json.h"
#include "common/result.h"

namespace vn::platform {

class FileRevealer;
class Launcher;
class Notifier;

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};
struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};

struct WindowSpec {
    std::string label;
    std::string url;  // start URL
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Position> position;
    bool visible = true;
    std::string browser_args;  // extra arguments for the web view's browser process
    std::optional<std::string> opener;  // label of the window whose page asked for this one
};

// One request of a web view to the custom scheme.
struct SchemeRequest {
    std::string window;  // label of the asking window
    std::string method;
    std::string uri;
    HeaderPairs headers;  // as the web view sent them
    Bytes body;
    // The body was longer than any road takes (kMaxUploadBody): it was not read past that and is empty.
    bool body_too_large = false;
};

struct SchemeResponse {
    std::uint16_t status = 200;
    HeaderPairs headers;
    Bytes body;
};

// One-shot: the first call answers the request, later calls are ignored. Callable from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;
// Must return at once; answers later through the responder.
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// Top-level navigation of a web view: true lets it go ahead.
using NavigationHandler = std::function<bool(const std::string& url)>;

struct WindowFeatures {
    std::optional<Size> size;
    std::optional<Position> position;
    std::string opener;  // label of the asking window
};
struct NewWindowCreate {
    WindowSpec window;
};
struct NewWindowDeny {};
using NewWindowDecision = std::variant<NewWindowCreate, NewWindowDeny>;
using NewWindowHandler = std::function<NewWindowDecision(const std::string& url, const WindowFeatures&)>;

struct DownloadRequested {
    std::string url;
    std::string destination;  // the web view's suggestion; the handler may replace it
};
struct DownloadFinished {
    std::string path;
    bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;
// For a requested download: true lets it run with the (possibly replaced) destination. Finished: ignored.
using DownloadHandler = std::function<bool(DownloadEvent&)>;

enum class WindowEventKind { close_requested, destroyed, focused, blurred, resized, moved };
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::close_requested;
    bool focused = false;  // for focused/blurred
};
// For close_requested the handler may call `prevent_close` to keep the window.
struct WindowEventContext {
    std::string label;
    std::function<void()> prevent_close;
};
using WindowEventHandler = std::function<void(const WindowEvent&, WindowEventContext&)>;

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path = "/";
    bool secure = false;
    bool http_only = false;
    std::optional<std::int64_t> expires;  // Unix seconds; none for a session cookie
    bool operator==(const Cookie&) const = default;
};

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;  // width * height * 4
};

struct TrayMenuItem {
    std::string id;
    std::string text;
};
struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = true;
    std::optional<RgbaImage> icon;
};
enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };
struct TrayClick {
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
    bool double_click = false;
};
using TrayClickHandler = std::function<void(const TrayClick&)>;
using TrayMenuHandler = std::function<void(const std::string& item_id)>;

// The lines a backend exchanges with an outside program that plays the desktop (the pipe shell's driver),
// for the parts of the program that speak ops of their own with it.
class DriverLines {
public:
    virtual ~DriverLines() = default;
    // One line to the driver; "op" should be its first member. Callable from any thread.
    virtual void emit(const ordered_json& line) = 0;
    // A further op of the driver's, handled on the main thread with the whole line.
    virtual void on_op(std::string op, std::function<void(const json&)> handler) = 0;
    // An "error" line for a line that cannot be taken; `id` only when that line carried an integer id.
    virtual void error_line(const std::string& code, const std::string& message, const json* id = nullptr) = 0;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Event loop. `run` runs the loop on the calling thread (the main thread from then on), calls
    // on_ready once on it when the loop is ready, and returns the exit code when the loop ends.
    virtual int run(std::function<void()> on_ready) = 0;
    virtual void exit(int code) = 0;
    virtual void post_to_main(std::function<void()> task) = 0;
    virtual bool on_main_thread() const = 0;

    // Runs the task on the main thread: at once when already there, else later, without waiting.
    void run_on_main(std::function<void()> task) {
        if (on_main_thread()) task();
        else post_to_main(std::move(task));
    }

    // Runs f on the main thread and returns its result; runs it directly when already there.
    template <class F>
    auto call_on_main(F f) -> decltype(f()) {
        using R = decltype(f());
        if (on_main_thread()) return f();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto fut = task->get_future();
        post_to_main([task] { (*task)(); });
        return fut.get();
    }

    // The custom URI scheme; requests arrive on the main thread.
    virtual void register_scheme(const std::string& name, SchemeHandler handler) = 0;
    // The same for a handler that may be called on any thread: a backend may then start a request on the
    // thread that read it, saving the hop through the main thread.
    virtual void register_threadsafe_scheme(const std::string& name, SchemeHandler handler) {
        register_scheme(name, std::move(handler));
    }

    // Windows, each with one web view, found by label.
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual std::optional<std::string> window_url(const std::string& label) = 0;
    virtual Status show_window(const std::string& label) = 0;
    virtual Status hide_window(const std::string& label) = 0;
    virtual Status unminimize_window(const std::string& label) = 0;
    virtual Status focus_window(const std::string& label) = 0;
    virtual Status close_window(const std::string& label) = 0;
    virtual Status set_window_title(const std::string& label, const std::string& title) = 0;
    virtual Status set_badge(const std::string& label, std::optional<std::uint32_t> count) = 0;
    virtual Status navigate(const std::string& label, const std::string& url) = 0;
    virtual Status eval_script(const std::string& label, const std::string& script) = 0;

    // Cookies of a window's web view for a URL; not on the main thread.
    virtual Result<std::vector<Cookie>> get_cookies(const std::string& label, const std::string& url) = 0;
    virtual Status delete_cookie(const std::string& label, const Cookie& cookie) = 0;
    virtual Status clear_browsing_data(const std::string& label) = 0;

    virtual void set_navigation_handler(const std::string& label, NavigationHandler handler) = 0;
    virtual void set_new_window_handler(const std::string& label, NewWindowHandler handler) = 0;
    virtual void set_download_handler(const std::string& label, DownloadHandler handler) = 0;
    virtual void set_window_event_handler(const std::string& label, WindowEventHandler handler) = 0;

    // Tray icon with its menu.
    virtual Status create_tray(const TraySpec& spec) = 0;
    // The tooltip of the tray icon `id`; not_found when there is none.
    virtual Status set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
    virtual void set_tray_click_handler(TrayClickHandler handler) = 0;
    virtual void set_tray_menu_handler(TrayMenuHandler handler) = 0;
    // Whether a host of the desktop shows the tray icon now, so that a hidden window can be brought back
    // through it; a backend that cannot tell answers true.
    virtual bool tray_shown() { return true; }
    // Runs `bring_forward` (main thread) for a start handed over with the launcher's token (a startup
    // notification id, an activation token): the window it shows or focuses first presents itself with the
    // token, and the launcher's startup notification ends whether or not a window took it. A backend
    // without startup notification only runs it.
    virtual void with_startup_id(const std::string& startup_id, const std::function<void()>& bring_forward) {
        (void)startup_id;
        bring_forward();
    }
    // Minimises the window; a backend without the notion refuses.
    virtual Status minimize_window(const std::string& label) { return fail(ErrorKind::unsupported, "minimize " + label); }

    // The desktop services that go with the backend, which start-up hands to the desktop operations; it
    // asks once. The defaults are the desktop's own: the notification service on the session bus, the
    // desktop's opener for links, and the file manager, with `launcher` opening folders where it does not
    // answer.
    virtual std::shared_ptr<Notifier> notifier();
    virtual std::shared_ptr<Launcher> launcher();
    virtual std::shared_ptr<FileRevealer> file_revealer(std::shared_ptr<Launcher> launcher);
    // Called on the main thread as the loop begins to end, before it waits for the requests in flight: the
    // place to cancel them, so that they are answered at once. A backend whose end waits for nothing never
    // calls it.
    virtual void on_ending(std::function<void()> /*hook*/) {}
    // The driver's lines, for a backend that has a driver; none by default.
    virtual DriverLines* driver_lines() { return nullptr; }

    // The shell's registry of shared state, keyed by type.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(managed_mutex_);
        managed_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> state() {
        std::lock_guard lock(managed_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        if (it == managed_.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    std::mutex managed_mutex_;
    std::unordered_map<std::type_index, std::any> managed_;
};

using ShellPtr = std::shared_ptr<Shell>;

// Whether a web view's request for `uri` goes to the custom scheme `scheme`: its pages are addressed
// as "<scheme>://..." or under the fixed origin "http(s)://<scheme>.localhost" (case-insensitive).
bool uri_belongs_to_scheme(const std::string& scheme, const std::string& uri);

}  // namespace vn::platform
