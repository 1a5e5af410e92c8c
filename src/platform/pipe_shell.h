// The headless shell backend: the web views live outside the process and speak to it one JSON object
// per line, events and requests in on an input descriptor (stdin), actions and answers out on an
// output descriptor (stdout). docs/shell-protocol.md is the protocol.
#pragma once
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/main_loop.h"
#include "platform/shell.h"

namespace vn::platform {

class PipeShell : public Shell {
public:
    struct Options {
        int in_fd = 0;
        int out_fd = 1;
        // How long `get_cookies` waits for the driver's "cookies" line.
        std::chrono::milliseconds cookie_timeout{30000};
        // Longer input lines are refused with an error line and skipped.
        size_t max_line = size_t(256) << 20;
    };
    PipeShell();
    explicit PipeShell(Options options);
    ~PipeShell() override;
    PipeShell(const PipeShell&) = delete;
    PipeShell& operator=(const PipeShell&) = delete;

    int run(std::function<void()> on_ready) override;
    void exit(int code) override;
    void post_to_main(std::function<void()> task) override;
    bool on_main_thread() const override;

    void register_scheme(const std::string& name, SchemeHandler handler) override;
    void register_threadsafe_scheme(const std::string& name, SchemeHandler handler) override;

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

    // Writes one outbound action line ("op" should be its first member); callable from any thread.
    void emit(const ordered_json& action);
    void emit(const json& action);
    // Further inbound ops, dispatched on the main thread with the whole line. An op of the protocol's
    // own cannot be taken over.
    void on_op(std::string op, std::function<void(const json&)> handler);
    // Holds the end of the loop (quit, end of input, last window gone) until the returned token is
    // dropped: for a line that is already due but written later from another thread ("open_url").
    std::shared_ptr<void> hold_end();
    // Called on the main thread as the loop begins to end, before it waits for the requests in flight:
    // the place to cancel them, so that they are answered at once.
    void on_ending(std::function<void()> hook);
    // Writes an "error" line; such a handler uses it for a line it cannot take. `id` only when the bad
    // line carried an integer id.
    void error_line(const std::string& code, const std::string& message, const json* id = nullptr);

private:
    struct Window {
        WindowSpec spec;
        std::string url;
        std::string title;
        bool visible = true;
        bool minimized = false;
    };
    struct PendingCookies {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        Result<std::vector<Cookie>> result = std::vector<Cookie>{};
    };

    struct Scheme {
        std::shared_ptr<const SchemeHandler> handler;
        bool any_thread = false;
    };

    void read_input();
    void take_line(std::string line);
    void post_line(std::function<void()> task);
    void handle_line(const std::string& line);
    void dispatch(const json& msg);

    void op_request(const json& msg);
    // False, with nothing written, when `off_main` and the request's scheme must be called on the main thread.
    bool start_request(const json& msg, bool off_main);
    void add_scheme(const std::string& name, SchemeHandler handler, bool any_thread);
    void op_navigation(const json& msg);
    void op_new_window(const json& msg);
    void op_download(const json& msg);
    void op_download_finished(const json& msg);
    void op_close_requested(const json& msg);
    void op_window_event(const json& msg);
    void op_tray_click(const json& msg);
    void op_tray_menu(const json& msg);
    void op_cookies(const json& msg);
    void op_quit(const json& msg);
    void input_closed(int code);
    void begin_end(int code);

    Status create_window_main(const WindowSpec& spec);
    Status window_action(const std::string& label, const char* op, const std::function<void(Window&)>& change);
    void destroy_window(const std::string& label);
    void fail_pending_cookies(const std::string& why);

    // Output and the count of requests in flight, shared with responders that may outlive the shell.
    struct Link;

    Options options_;
    std::shared_ptr<Link> link_;
    MainLoop loop_;
    std::thread reader_;
    int wake_pipe_[2] = {-1, -1};

    // A request line is started on the reader thread only after setup and when no earlier line still
    // waits for the main thread: it then sees the windows those lines made or closed.
    std::atomic<bool> setup_done_{false};
    std::atomic<std::size_t> lines_waiting_{0};
    // Guards what the reader's requests look at: the schemes, and which windows exist (changed on the
    // main thread only, which reads them without the lock).
    std::mutex view_mutex_;
    std::map<std::string, Scheme> schemes_;

    // Main-thread state.
    std::map<std::string, Window> windows_;
    std::vector<std::string> window_order_;
    std::map<std::string, NavigationHandler> navigation_handlers_;
    std::map<std::string, NewWindowHandler> new_window_handlers_;
    std::map<std::string, DownloadHandler> download_handlers_;
    std::map<std::string, WindowEventHandler> window_event_handlers_;
    TrayClickHandler tray_click_handler_;
    TrayMenuHandler tray_menu_handler_;
    bool has_tray_ = false;
    std::string tray_id_;
    bool input_done_ = false;  // after "quit" or the end of input: further lines are ignored
    std::map<std::string, std::function<void(const json&)>> extra_ops_;
    std::vector<std::function<void()>> ending_hooks_;

    // Ends the loop if the requests in flight take too long once the end has begun.
    std::thread end_guard_;
    std::mutex guard_mutex_;
    std::condition_variable guard_wake_;
    bool guard_stop_ = false;

    std::mutex cookies_mutex_;
    std::int64_t next_cookie_id_ = 1;
    std::map<std::int64_t, std::shared_ptr<PendingCookies>> pending_cookies_;
};

// The JSON forms of the protocol's records, shared with tests and bridges.
ordered_json cookie_to_json(const Cookie& cookie);
std::optional<Cookie> cookie_from_json(const json& value);

}  // namespace vn::platform
