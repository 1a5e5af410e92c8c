// The async mutex: holders never overlap, and waiters get the lock in arrival order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "common/async_mutex.h"
#include "common/runtime.h"

namespace vn {
namespace {

// Tasks that each take the lock, yield to the scheduler while holding it, and record their turn.
std::vector<int> run_contenders(unsigned threads, bool& overlapped) {
    Runtime rt(threads, 1);
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::vector<int> order;  // written only while the mutex is held
    AsyncLock held = block_on(rt, mutex.lock());
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i) {
        auto task = [&, i]() -> asio::awaitable<void> {
            AsyncLock lock = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) overlapped = true;
            order.push_back(i);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            inside.fetch_sub(1);
        };
        done.push_back(asio::co_spawn(rt.executor(), task, asio::use_future));
    }
    held.release();
    for (auto& f : done) f.get();
    return order;
}

TEST(AsyncMutex, HoldersNeverOverlapAndWaitersAreServedInArrivalOrder) {
    bool overlapped = false;
    EXPECT_EQ(run_contenders(4, overlapped).size(), 20u);
    EXPECT_FALSE(overlapped);
    // On one scheduler thread the tasks arrive in the order they were started.
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(run_contenders(1, overlapped), expected);
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace vn
