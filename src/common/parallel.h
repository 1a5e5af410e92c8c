// CPU-heavy work over many independent items, spread over a thread pool. Meant to be called from a
// blocking-pool thread (inside run_blocking): the calling thread works too, and helpers posted to the
// pool join only while items are left, so the call never waits for a helper that has not started. A
// pool whose every thread is busy therefore cannot deadlock it; the caller then does all the work.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace vn {

// Calls fn(i) once for every i below count, on the calling thread and up to `helpers` pool threads.
// fn must be safe to call for different items at the same time.
template <class F>
void parallel_for(asio::thread_pool* pool, std::size_t count, std::size_t helpers, const F& fn) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t active = 0;
        bool closed = false;
    };
    auto shared = std::make_shared<Shared>();
    auto work = [&fn, count, s = shared.get()] {
        for (std::size_t i; (i = s->next.fetch_add(1)) < count;) fn(i);
    };
    if (pool) {
        helpers = std::min(helpers, count > 0 ? count - 1 : 0);
        for (std::size_t h = 0; h < helpers; ++h)
            asio::post(*pool, [shared, work] {
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->closed) return;  // the caller is done: `work` may no longer be used
                    ++shared->active;
                }
                work();
                std::lock_guard lock(shared->mutex);
                if (--shared->active == 0) shared->idle.notify_all();
            });
    }
    work();
    std::unique_lock lock(shared->mutex);
    shared->closed = true;
    shared->idle.wait(lock, [&] { return shared->active == 0; });
}

}  // namespace vn
