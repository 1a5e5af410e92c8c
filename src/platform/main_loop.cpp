#include "platform/main_loop.h"

#include <exception>
#include <string>

#include "common/fail_fast.h"

namespace vn::platform {

void MainLoop::run_task(const std::function<void()>& task) {
    // Tasks are our own code; one that throws has broken an invariant.
    try {
        task();
    } catch (const std::exception& e) {
        fail_fast(std::string("Hauptschleife: ") + e.what());
    } catch (...) {
        fail_fast("Hauptschleife");
    }
}

int MainLoop::run(const std::function<void()>& on_ready) {
    {
        std::lock_guard lock(mutex_);
        loop_thread_ = std::this_thread::get_id();
        running_task_ = true;
    }
    if (on_ready) run_task(on_ready);
    std::unique_lock lock(mutex_);
    running_task_ = false;
    for (;;) {
        if (queue_.empty()) idle_.notify_all();
        wake_.wait(lock, [&] { return exit_requested_ || !queue_.empty(); });
        if (exit_requested_) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        running_task_ = true;
        lock.unlock();
        run_task(task);
        task = nullptr;
        lock.lock();
        running_task_ = false;
    }
    // Drain what was posted before the end; from now on posts run on the poster's thread.
    std::deque<std::function<void()>> rest;
    rest.swap(queue_);
    ended_ = true;
    int code = exit_code_;
    lock.unlock();
    {
        std::lock_guard late(late_mutex_);
        for (auto& task : rest) run_task(task);
    }
    idle_.notify_all();
    return code;
}

void MainLoop::exit(int code) {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    wake_.notify_all();
}

void MainLoop::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (ended_) {
        lock.unlock();
        std::lock_guard late(late_mutex_);
        run_task(task);
        return;
    }
    queue_.push_back(std::move(task));
    wake_.notify_one();
}

bool MainLoop::on_loop_thread() const {
    std::lock_guard lock(mutex_);
    if (loop_thread_ == std::thread::id{}) return true;
    // Once ended there is no main thread any more (and a new thread may reuse the old one's id).
    if (ended_) return false;
    return loop_thread_ == std::this_thread::get_id();
}

bool MainLoop::started() const {
    std::lock_guard lock(mutex_);
    return loop_thread_ != std::thread::id{};
}

bool MainLoop::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void MainLoop::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return ended_ || (queue_.empty() && !running_task_ && loop_thread_ != std::thread::id{}); });
}

}  // namespace vn::platform
