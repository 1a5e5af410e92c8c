#include "common/runtime.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/fail_fast.h"

namespace vn {

namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local asio::io_context* current_io = nullptr;

// Without its threads the program cannot run at all; it ends with its own text, not an escaping exception.
[[noreturn]] void no_threads(const std::exception& e) {
    fail_fast(std::string("Laufzeit: unable to create worker threads: ") + e.what());
}

constexpr unsigned kMostLoops = 4;
}  // namespace

struct Runtime::Loop {
    asio::io_context io{1};  // run by one thread; others only post to it
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::atomic<unsigned> tasks{0};
    std::thread thread;
};

// The pool is built in the function-try-block, the loop threads in the body: a failure in either stops
// the process at once, before any joinable thread would be destroyed.
Runtime::Runtime(unsigned scheduler_threads, unsigned blocking_threads) try : blocking_(std::max(1u, blocking_threads)) {
    unsigned n = scheduler_threads ? scheduler_threads : loops_for(std::thread::hardware_concurrency());
    try {
        loops_.reserve(n);
        for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
        for (auto& loop : loops_) {
            Loop* l = loop.get();
            l->thread = std::thread([this, l] {
                current_runtime = this;
                current_io = &l->io;
                l->io.run();
            });
        }
    } catch (const std::exception& e) {
        no_threads(e);
    }
} catch (const std::exception& e) {
    no_threads(e);
}

Runtime::~Runtime() { shutdown(); }

unsigned Runtime::loops_for(unsigned cpus) { return std::clamp(cpus, 2u, kMostLoops); }

unsigned Runtime::blocking_threads_for(unsigned cpus) { return std::clamp(2 * cpus, 4u, 8u); }

bool Runtime::on_scheduler_thread() const { return current_runtime == this; }

Runtime* Runtime::current() { return current_runtime; }

asio::io_context* Runtime::current_loop() { return current_io; }

std::size_t Runtime::least_busy() const {
    std::size_t best = 0;
    unsigned least = loops_[0]->tasks.load(std::memory_order_relaxed);
    for (std::size_t i = 1; i < loops_.size() && least > 0; ++i) {
        unsigned t = loops_[i]->tasks.load(std::memory_order_relaxed);
        if (t < least) {
            least = t;
            best = i;
        }
    }
    return best;
}

asio::any_io_executor Runtime::executor() { return loops_[least_busy()]->io.get_executor(); }

std::pair<asio::any_io_executor, Runtime::TaskHold> Runtime::take_loop() {
    // The choice and its count go together, so that tasks started at once spread as well.
    for (;;) {
        std::size_t i = least_busy();
        unsigned seen = loops_[i]->tasks.load(std::memory_order_relaxed);
        if (loops_[i]->tasks.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed))
            return {loops_[i]->io.get_executor(), TaskHold(&loops_[i]->tasks)};
    }
}

void Runtime::spawn(asio::awaitable<void> task) {
    auto [executor, hold] = take_loop();
    asio::co_spawn(executor, detail::counted_task(std::move(task), std::move(hold)), [](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                fail_fast(std::string("Aufgabe: ") + ex.what());
            } catch (...) {
                fail_fast("Aufgabe");
            }
        }
    });
}

namespace {
enum : std::uint32_t { kPending = 0, kDone = 1, kSleeping = 2 };

std::uint32_t* futex_word(std::atomic<std::uint32_t>& state) {
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free);
    return reinterpret_cast<std::uint32_t*>(&state);
}
}  // namespace

void detail::Completion::wait() noexcept {
    std::uint32_t seen = kPending;
    if (state_.compare_exchange_strong(seen, kSleeping, std::memory_order_acquire)) seen = kSleeping;
    // A wake may be early or meant for an earlier wait at the same address: only the state decides.
    while (seen == kSleeping) {
        (void)::syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        seen = state_.load(std::memory_order_acquire);
    }
}

void detail::Completion::finish() noexcept {
    // The address is all the wake reads: the caller may have seen the state and left already.
    if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping)
        (void)::syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace vn
