// Whole Unix seconds from the clock the process uses.
#include <gtest/gtest.h>

#include "platform/clock.h"

using namespace vn;
using namespace std::chrono;

TEST(Clock, WholeUnixSeconds) {
    struct Case { system_clock::duration since_epoch; std::uint64_t seconds; };
    for (auto c : {Case{seconds(0), 0}, Case{milliseconds(1999), 1}, Case{seconds(1797372063), 1797372063},
                   Case{milliseconds(-1), 0}, Case{-hours(24), 0}})
        EXPECT_EQ(platform::unix_seconds(system_clock::time_point(c.since_epoch)), c.seconds);

    auto clock = std::make_shared<platform::TestClock>(system_clock::time_point(seconds(100)));
    platform::set_process_clock(clock);
    EXPECT_EQ(now_unix_seconds(), 100u);
    clock->advance(milliseconds(2500));
    EXPECT_EQ(now_unix_seconds(), 102u);
    platform::set_process_clock(nullptr);
    EXPECT_GT(now_unix_seconds(), 1700000000u);
}
