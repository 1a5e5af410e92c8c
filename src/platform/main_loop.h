// The queue-driven main-thread loop that the shell backends share: tasks posted from any thread run one
// after another on the thread that called `run`.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vn::platform {

class MainLoop {
public:
    // Runs on_ready first, then every posted task in order, until `exit`. Returns the exit code. Tasks
    // still queued when the loop ends run before `run` returns; tasks posted after that run at once on
    // the posting thread (one at a time), so a thread waiting on the main thread never waits forever.
    int run(const std::function<void()>& on_ready);
    void exit(int code);
    void post(std::function<void()> task);
    // True on the loop's thread; before the loop has started, true on every thread (the shell is still
    // being built by the thread that will run it); after the end, false everywhere.
    bool on_loop_thread() const;
    bool started() const;
    bool ended() const;

    // Blocks until the queue is empty and no task is running (or the loop has ended).
    void wait_idle();

private:
    void run_task(const std::function<void()>& task);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    std::thread::id loop_thread_;
    bool running_task_ = false;
    bool exit_requested_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
    std::recursive_mutex late_mutex_;  // serialises tasks posted after the end
};

}  // namespace vn::platform
