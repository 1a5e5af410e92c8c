#include "common/runtime.h"

#include <algorithm>
#include <exception>

#include "common/fail_fast.h"

namespace vn {

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Runtime::Runtime(unsigned scheduler_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_(std::max(1u, blocking_threads)) {
    unsigned n = scheduler_threads ? scheduler_threads : std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        threads_.emplace_back([this] {
            current_runtime = this;
            io_.run();
        });
    }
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
