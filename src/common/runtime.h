// The async run time: a few event loops, each an io_context owned and run by one thread (the scheduler for
// coroutines and timers), and a separate pool for blocking work (SQLite, curl, files, private-key
// operations). A task stays on the loop it started on from start to end, so its steps and the I/O they
// wait for (the HTTP client drives its transfers on that same loop) need no hand-over between threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace vn {

class Runtime {
public:
    // scheduler_threads: the number of loops; 0 means loops_for the machine's online CPUs.
    explicit Runtime(unsigned scheduler_threads = 0, unsigned blocking_threads = 8);
    // The sizes for a process that may use `cpus` CPUs: a loop each, at least 2 and at most 4; blocking
    // threads twice as many (they mostly wait on files and children), at least 4 and at most 8.
    static unsigned loops_for(unsigned cpus);
    static unsigned blocking_threads_for(unsigned cpus);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of the least busy loop, the first among equals (a task started on it is not counted;
    // start_on and spawn count theirs).
    asio::any_io_executor executor();
    asio::thread_pool& blocking_pool() { return blocking_; }
    unsigned loops() const { return unsigned(loops_.size()); }

    // True on a scheduler thread: blocking waits there would starve the run time.
    bool on_scheduler_thread() const;
    // The run time whose scheduler runs the calling thread; none on any other thread.
    static Runtime* current();
    // The loop the calling thread owns and runs alone; none on any other thread. Work posted to it runs
    // on this same thread.
    static asio::io_context* current_loop();

    // A loop for a new task, counted busy until the hold ends (or is ended early with end()).
    class TaskHold {
    public:
        TaskHold() = default;
        explicit TaskHold(std::atomic<unsigned>* count) : count_(count) {}
        TaskHold(TaskHold&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
        TaskHold& operator=(TaskHold&& o) noexcept {
            if (this != &o) {
                end();
                count_ = std::exchange(o.count_, nullptr);
            }
            return *this;
        }
        ~TaskHold() { end(); }
        void end() {
            if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
            count_ = nullptr;
        }

    private:
        std::atomic<unsigned>* count_ = nullptr;
    };
    std::pair<asio::any_io_executor, TaskHold> take_loop();

    // Starts a coroutine on the least busy loop; its result is dropped, an escaping exception ends the process.
    void spawn(asio::awaitable<void> task);

    // Stops the loops and joins their threads (also done by the destructor).
    void shutdown();

private:
    struct Loop;
    std::size_t least_busy() const;

    std::vector<std::unique_ptr<Loop>> loops_;
    asio::thread_pool blocking_;
    bool stopped_ = false;
};

namespace detail {
// Runs the task and ends the hold as it finishes, before its result is handed on: the caller's next task
// then already sees this loop idle (and takes it again, with the connections its client keeps there).
template <class T>
asio::awaitable<T> counted_task(asio::awaitable<T> task, Runtime::TaskHold hold) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        hold.end();
    } else {
        T result = co_await std::move(task);
        hold.end();
        co_return result;
    }
}

// One caller's wait for one task, kept in the caller's own frame: the loop marks it done and wakes the
// caller only if it already sleeps, so the hand-over allocates nothing and costs one wake at most.
class Completion {
public:
    void wait() noexcept;    // the caller, once
    void finish() noexcept;  // the task's loop, once; the caller may be gone as soon as it returns
private:
    std::atomic<std::uint32_t> state_{0};
};

// What block_on's caller waits for: the result or the exception, written on the loop before it finishes.
template <class T>
struct Handover {
    Completion done;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
};

// The task's side of a Handover, a parameter of the frame that runs the task: a frame destroyed before it
// delivered (the run time stopped first) hands over the error a broken promise would.
template <class T>
class Delivery {
public:
    explicit Delivery(Handover<T>* to) : to_(to) {}
    Delivery(Delivery&& o) noexcept : to_(std::exchange(o.to_, nullptr)) {}
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() {
        if (to_) fail(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
    }
    template <class... V>
    void deliver(V&&... v) {
        if constexpr (!std::is_void_v<T>) to_->value.emplace(std::forward<V>(v)...);
        finish();
    }
    void fail(std::exception_ptr e) {
        to_->error = std::move(e);
        finish();
    }

private:
    void finish() {
        if (Handover<T>* to = std::exchange(to_, nullptr)) to->done.finish();
    }
    Handover<T>* to_;
};

// Runs the task for block_on: the hold ends and the result reaches the caller from within the task's own
// frame, before asio hands the spawn's (empty) completion on and frees the frames, so that the caller is
// woken without waiting for that.
template <class T>
asio::awaitable<void> handed_task(asio::awaitable<T> task, Runtime::TaskHold hold, Delivery<T> to) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            hold.end();
            to.deliver();
        } else {
            T result = co_await std::move(task);
            hold.end();
            to.deliver(std::move(result));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        hold.end();
        to.fail(std::move(error));
    }
}
}  // namespace detail

// Runs f on the blocking pool and resumes the awaiting coroutine with its result.
// Pass f as a named variable, never as a lambda written inside the co_await expression: g++ 12 destroys
// such a temporary twice once it captures anything with a destructor.
template <class F>
auto run_blocking(Runtime& rt, F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto exec = co_await asio::this_coro::executor;
    // co_return of a void call ends the coroutine through return_void.
    auto task = [f = std::decay_t<F>(std::forward<F>(f))]() mutable -> asio::awaitable<R> { co_return f(); };
    co_return co_await asio::co_spawn(rt.blocking_pool(), std::move(task),
                                      asio::bind_executor(exec, asio::use_awaitable));
}

// Runs f on the blocking pool of the run time whose scheduler runs the awaiting coroutine, so that code
// holding no Runtime can still keep its blocking work off the scheduler. A coroutine on no Runtime's
// scheduler runs f where it is. The awaiting coroutine outlives the work, so f may borrow its locals;
// g++ 12 mishandles init-captures moved from a coroutine's parameters, so borrowing is also the safe way.
template <class F>
auto run_blocking_here(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    if (Runtime* rt = Runtime::current()) co_return co_await run_blocking(*rt, std::move(f));
    co_return f();
}

// Starts an awaitable on the least busy loop of the run time (counted while it runs); the future gets its
// result. The result is handed over on the loop itself: asio::use_future would pass a task that ended
// without waiting for anything through a thread of asio's own pool first, a third thread on the way.
template <class T>
std::future<T> start_on(Runtime& rt, asio::awaitable<T> task) {
    auto [executor, hold] = rt.take_loop();
    std::promise<T> promise;
    std::future<T> future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(executor, detail::counted_task(std::move(task), std::move(hold)),
                       [promise = std::move(promise)](std::exception_ptr e) mutable {
                           if (e) promise.set_exception(std::move(e));
                           else promise.set_value();
                       });
    } else {
        asio::co_spawn(executor, detail::counted_task(std::move(task), std::move(hold)),
                       [promise = std::move(promise)](std::exception_ptr e, T value) mutable {
                           if (e) promise.set_exception(std::move(e));
                           else promise.set_value(std::move(value));
                       });
    }
    return future;
}

// Drives an awaitable to completion from a thread that is not a scheduler thread and returns its result
// (or throws its exception). The caller waits in its own frame, without a promise's shared state.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
    detail::Handover<T> handover;
    {
        auto [executor, hold] = rt.take_loop();
        asio::co_spawn(executor, detail::handed_task(std::move(task), std::move(hold), detail::Delivery<T>(&handover)),
                       asio::detached);
    }
    handover.done.wait();
    if (handover.error) std::rethrow_exception(handover.error);
    if constexpr (!std::is_void_v<T>) return std::move(*handover.value);
}

}  // namespace vn
