// The async run time: a few event loops, each an io_context owned and run by one thread (the scheduler for
// coroutines and timers), and a separate pool for blocking work (SQLite, curl, files, private-key
// operations). A task stays on the loop it started on from start to end, so its steps and the I/O they
// wait for (the HTTP client drives its transfers on that same loop) need no hand-over between threads.
#pragma once
#include <atomic>
#include <functional>
#include <future>
#include <memory>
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

// Drives an awaitable to completion from a thread that is not a scheduler thread and returns its result.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
    return start_on(rt, std::move(task)).get();
}

}  // namespace vn
