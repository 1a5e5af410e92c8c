// The in-memory shell for tests: a real queue-driven main loop on a thread of its own (never on the
// test's thread), windows, web views and tray kept as records, and events injected by the test.
#pragma once
#include <atomic>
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
#include "platform/window_core.h"

namespace vn::platform {

struct FakeWindow : WindowRecord {
    bool focused = false;
    std::optional<std::uint32_t> badge;
    std::vector<std::string> scripts;      // eval_script, in order
    std::vector<std::string> navigations;  // navigate calls, in order
    std::vector<Cookie> cookies;           // the web view's jar (see set_cookies)
    std::vector<Cookie> deleted_cookies;
    int cleared_data = 0;  // clear_browsing_data calls
};

class FakeShell : public WindowCore<FakeWindow> {
public:
    using Window = FakeWindow;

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
    // Whether a host of the desktop shows the tray icon (tray_shown); shown unless the test says otherwise.
    void set_tray_shown(bool shown) { tray_shown_ = shown; }
    bool tray_shown() override { return tray_shown_; }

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
    Result<std::vector<Cookie>> get_cookies(const std::string& label, const std::string& url) override;

    // A small slice of cookie matching, enough for tests: the host (a domain with a leading dot also
    // covers its sub-domains), path prefix, and secure cookies only over https.
    static bool cookie_matches(const Cookie& cookie, const std::string& url);

protected:
    Status open_window(Window& window, Window* asker) override;
    Status carry_out(Window& window, const WindowChange& change) override;
    void last_window_closed() override;
    Status show_tray(const TraySpec& spec) override;
    Status show_tray_tooltip(const std::string& id, const std::string& tooltip) override;
    void attempting(const char* op, const std::string& subject) override;

private:
    MainLoop loop_;
    std::thread thread_;

    // Guarded by the window core's lock, as the windows are.
    std::optional<int> exit_code_;
    std::optional<TraySpec> tray_;
    std::vector<std::string> actions_;
    std::set<std::string> failing_;
    std::map<std::string, SchemeHandler> schemes_;
    std::atomic<bool> tray_shown_{true};
};

}  // namespace vn::platform
