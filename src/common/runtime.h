// The async run time: an io_context run by a pool of threads (the scheduler for coroutines and timers)
// and a separate pool for blocking work (SQLite, curl, files, private-key operations).
#pragma once
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace vn {

class Runtime {
public:
    // scheduler_threads 0 means one per core (at least 2).
    explicit Runtime(unsigned scheduler_threads = 0, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // True on a scheduler thread: blocking waits there would starve the run time.
    bool on_scheduler_thread() const;
    // The run time whose scheduler runs the calling thread; none on any other thread.
    static Runtime* current();

    // Starts a coroutine on the scheduler; its result is dropped, an escaping exception ends the process.
    void spawn(asio::awaitable<void> task);

    // Stops the scheduler and joins its threads (also done by the destructor).
    void shutdown();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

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

// Drives an awaitable to completion from a thread that is not a scheduler thread and returns its result.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
    auto fut = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
    return fut.get();
}

}  // namespace vn
