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
#include "platform/window_core.h"

namespace vn::platform {

class PipeShell : public WindowCore<WindowRecord>, public DriverLines {
public:
    struct Options {
        int in_fd = 0;
        int out_fd = 1;
        // How long `get_cookies` waits for the driver's "cookies" line.
        std::chrono::milliseconds cookie_timeout{30000};
        // Longer input lines are refused with an error line and skipped.
        size_t max_line = size_t(96) << 20;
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
    Result<std::vector<Cookie>> get_cookies(const std::string& label, const std::string& url) override;

    // The driver plays the desktop: notifications become "toast" lines, whose clicks come back as
    // "toast_activated"; a link opened is an "open_url" line (and the desktop's opener still runs); a file
    // shown is a "show_file" or "open_folder" line.
    std::shared_ptr<Notifier> notifier() override;
    std::shared_ptr<Launcher> launcher() override;
    std::shared_ptr<FileRevealer> file_revealer(std::shared_ptr<Launcher> launcher) override;
    DriverLines* driver_lines() override { return this; }

    // Writes one outbound action line ("op" should be its first member); callable from any thread.
    void emit(const ordered_json& action) override;
    void emit(const json& action);
    // Further inbound ops, dispatched on the main thread with the whole line. An op of the protocol's
    // own cannot be taken over.
    void on_op(std::string op, std::function<void(const json&)> handler) override;
    // Holds the end of the loop (quit, end of input, last window gone) until the returned token is
    // dropped: for a line that is already due but written later from another thread ("open_url").
    std::shared_ptr<void> hold_end();
    // Called on the main thread as the loop begins to end, before it waits for the requests in flight:
    // the place to cancel them, so that they are answered at once.
    void on_ending(std::function<void()> hook) override;
    // Writes an "error" line; such a handler uses it for a line it cannot take. `id` only when the bad
    // line carried an integer id.
    void error_line(const std::string& code, const std::string& message, const json* id = nullptr) override;

protected:
    Status open_window(WindowRecord& window, WindowRecord* asker) override;
    Status carry_out(WindowRecord& window, const WindowChange& change) override;
    void window_closed(const std::string& label) override;
    void last_window_closed() override;
    Status show_tray(const TraySpec& spec) override;
    Status show_tray_tooltip(const std::string& id, const std::string& tooltip) override;

private:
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

    // Cookie reads still waiting end as "shell_closed".
    void fail_pending_cookies();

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
    std::atomic<bool> exit_asked_{false};  // a start whose setup asks to end is never "ready"
    std::atomic<std::size_t> lines_waiting_{0};
    // Guards the schemes, which the reader's requests look at as well.
    std::mutex view_mutex_;
    std::map<std::string, Scheme> schemes_;

    // The driver's desktop services, made at their first use.
    std::mutex services_mutex_;
    std::shared_ptr<Notifier> notifier_;
    std::shared_ptr<Launcher> launcher_;

    // Main-thread state.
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
