// Whole Unix seconds, of a time and of a clock (a test's, and the system's that an Env holds by default).
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/env.h"

using namespace vn;
using namespace std::chrono;

TEST(Clock, WholeUnixSeconds) {
    struct Case { system_clock::duration since_epoch; std::uint64_t seconds; };
    for (auto c : {Case{seconds(0), 0}, Case{milliseconds(1999), 1}, Case{seconds(1797372063), 1797372063},
                   Case{milliseconds(-1), 0}, Case{-hours(24), 0}})
        EXPECT_EQ(platform::unix_seconds(system_clock::time_point(c.since_epoch)), c.seconds);

    platform::TestClock clock(system_clock::time_point(seconds(100)));
    EXPECT_EQ(platform::unix_now(clock), 100);
    clock.advance(milliseconds(2500));
    EXPECT_EQ(platform::unix_now(clock), 102);
    EXPECT_GT(platform::unix_now(*platform::Env{}.clock), 1700000000);
}
