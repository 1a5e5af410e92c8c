#include "common/runtime.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "common/fail_fast.h"

namespace vn {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

namespace {
// Without its threads the program cannot run at all; it ends with its own text, not an escaping exception.
[[noreturn]] void no_threads(const std::exception& e) {
    fail_fast(std::string("Laufzeit: unable to create worker threads: ") + e.what());
}
}  // namespace

// The pool is built in the function-try-block, the scheduler threads in the body: a failure in either
// stops the process at once, before any joinable thread would be destroyed.
Runtime::Runtime(unsigned scheduler_threads, unsigned blocking_threads) try
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    unsigned n = scheduler_threads ? scheduler_threads : std::max(2u, std::thread::hardware_concurrency());
    try {
        threads_.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] {
                current_runtime = this;
                io_.run();
            });
        }
    } catch (const std::exception& e) {
        no_threads(e);
    }
} catch (const std::exception& e) {
    no_threads(e);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_scheduler_thread() const { return current_runtime == this; }

Runtime* Runtime::current() { return current_runtime; }

void Runtime::spawn(asio::awaitable<void> task) {
    asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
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

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    blocking_.stop();
    blocking_.join();
}

}  // namespace vn
