// The in-memory shell for tests: a real queue-driven main loop on a thread of its own (never on the
// test's thread), windows, web views and tray kept as records, and events injected by the test.
#pragma once
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "platform/shell.h"

namespace vn::platform {

class FakeShell : public Shell {
public:
    struct Window {
        WindowSpec spec;
        std::string url;  // the current address: the start URL, then navigations
        std::string title;
        bool visible = true;
        bool minimized = false;
        bool focused = false;
        std::optional<std::uint32_t> badge;
        std::vector<std::string> scripts;      // eval_script, in order
        std::vector<std::string> navigations;  // navigate calls, in order
        std::vector<Cookie> cookies;           // the web view's jar (see set_cookies)
        std::vector<Cookie> deleted_cookies;
        int cleared_data = 0;  // clear_browsing_data calls
    };

    FakeShell() = default;
    ~FakeShell() override;
    FakeShell(const FakeShell&) = delete;
    FakeShell& operator=(const FakeShell&) = delete;

    // Runs the loop on its own thread (on_ready first) and returns once it runs.
    void start(std::function<void()> on_ready = {});
    // Ends the loop and joins its thread; the exit code.
    int stop(int code = 0);
    std::optional<int> exit_code() const;
    // Waits until the loop has nothing left to do.
    void wait_idle();

    // Records, copied under a lock; callable from any thread.
    std::optional<Window> window(const std::string& label) const;
    std::optional<TraySpec> tray() const;
    // Every window and tray operation as "<op> <label>" ("show main", "focus main", "tray"), in order.
    std::vector<std::string> actions() const;
    // Makes an operation ("show", "hide", "unminimize", "focus", "close", "title", "badge", "navigate",
    // "eval", "create", "delete_cookie", "clear", "tray") fail from now on, or work again.
    void set_failing(const std::string& op, bool failing = true);

    // Events as the web views and the desktop would send them. Each is handled on the main thread;
    // the calls wait for the handler's decision unless they return a future.
    std::future<SchemeResponse> inject_request(SchemeRequest request);  // status 0: no scheme took it
    bool inject_navigation(const std::string& label, const std::string& url);  // default: allowed
    NewWindowDecision inject_new_window(const std::string& label, const std::string& url,
                                        WindowFeatures features = {});  // default: denied
    bool inject_download(const std::string& label, DownloadEvent& event);  // default: allowed
    bool inject_close_request(const std::string& label);  // true when the window closed
    void inject_tray_click(const TrayClick& click);
    void inject_tray_menu(const std::string& item_id);
    // The cookies a window's web view holds; get_cookies answers from them.
    void set_cookies(const std::string& label, std::vector<Cookie> cookies);

    int run(std::function<void()> on_ready) override;
    void exit(int code) override;
    void post_to_main(std::function<void()> task) override;
    bool on_main_thread() const override;

    void register_scheme(const std::string& name, SchemeHandler handler) override;

    Status create_window(const WindowSpec& spec) override;
    bool has_window(const std::string& label) override;
    std::vector<std::string> window_labels() override;
    std::optional<std::string> window_url(const std::string& label) override;
    Status show_window(const std::string& label) override;
    Status hide_window(const std::string& label) override;
    Status unminimize_window(const std::string& label) override;
    Status focus_window(const std::string& label) override;
    Status close_window(const std::string& label) override;
    Status set_window_title(const std::string& label, const std::string& title) override;
    Status set_badge(const std::string& label, std::optional<std::uint32_t> count) override;
    Status navigate(const std::string& label, const std::string& url) override;
    Status eval_script(const std::string& label, const std::string& script) override;

    Result<std::vector<Cookie>> get_cookies(const std::string& label, const std::string& url) override;
    Status delete_cookie(const std::string& label, const Cookie& cookie) override;
    Status clear_browsing_data(const std::string& label) override;

    void set_navigation_handler(const std::string& label, NavigationHandler handler) override;
    void set_new_window_handler(const std::string& label, NewWindowHandler handler) override;
    void set_download_handler(const std::string& label, DownloadHandler handler) override;
    void set_window_event_handler(const std::string& label, WindowEventHandler handler) override;

    Status create_tray(const TraySpec& spec) override;
    Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
    void set_tray_click_handler(TrayClickHandler handler) override;
    void set_tray_menu_handler(TrayMenuHandler handler) override;

    // A small slice of cookie matching, enough for tests: the host (a domain with a leading dot also
    // covers its sub-domains), path prefix, and secure cookies only over https.
    static bool cookie_matches(const Cookie& cookie, const std::string& url);

private:
    Status window_op(const std::string& op, const std::string& label, const std::function<void(Window&)>& change);
    Status create_window_main(const WindowSpec& spec);
    void destroy_window(const std::string& label);
    template <class T>
    T handler_for(const std::map<std::string, T>& handlers, const std::string& label) const;

    MainLoop loop_;
    std::thread thread_;
    std::optional<int> exit_code_;

    mutable std::mutex mutex_;  // guards everything below; never held while a handler runs
    std::map<std::string, Window> windows_;
    std::vector<std::string> window_order_;
    std::optional<TraySpec> tray_;
    std::vector<std::string> actions_;
    std::set<std::string> failing_;
    std::map<std::string, SchemeHandler> schemes_;
    std::map<std::string, NavigationHandler> navigation_handlers_;
    std::map<std::string, NewWindowHandler> new_window_handlers_;
    std::map<std::string, DownloadHandler> download_handlers_;
    std::map<std::string, WindowEventHandler> window_event_handlers_;
    TrayClickHandler tray_click_handler_;
    TrayMenuHandler tray_menu_handler_;
};

}  // namespace vn::platform
