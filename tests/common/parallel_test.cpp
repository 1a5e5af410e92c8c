// parallel_for: every item exactly once, with helpers or without, and no wait for a helper that a busy
// pool never starts.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <vector>

#include "common/parallel.h"

namespace vn {
namespace {

TEST(ParallelFor, EveryItemOnceWithAndWithoutHelpers) {
    asio::thread_pool pool(4);
    for (std::size_t count : {0u, 1u, 7u, 1000u})
        for (asio::thread_pool* p : {static_cast<asio::thread_pool*>(nullptr), &pool}) {
            std::vector<std::atomic<int>> seen(count);
            parallel_for(p, count, 3, [&](std::size_t i) { ++seen[i]; });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << " " << i;
        }
    pool.join();
}

TEST(ParallelFor, ABusyPoolLeavesAllWorkToTheCaller) {
    asio::thread_pool pool(2);
    std::latch release(1);
    std::promise<void> both_busy;
    std::atomic<int> started{0};
    for (int t = 0; t < 2; ++t)
        asio::post(pool, [&] {
            if (++started == 2) both_busy.set_value();
            release.wait();
        });
    both_busy.get_future().wait();
    std::vector<int> seen(100, 0);  // plain ints: only the caller may touch them
    parallel_for(&pool, seen.size(), 2, [&](std::size_t i) { ++seen[i]; });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 100);
    release.count_down();
    pool.join();  // the helpers start now, find the call closed and do nothing
}

}  // namespace
}  // namespace vn
