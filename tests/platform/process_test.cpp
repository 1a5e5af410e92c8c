// The kill limit of a child that is run to its end, on the clock its ProcessSpec names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>

#include "platform/process.h"
#include "platform/steady_clock.h"

namespace vn::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, AChildIsKilledOnceTheClockPassesItsLimit) {
    // The child waits for a line on its descriptor 3, which the test writes only after moving the clock.
    const struct {
        std::chrono::milliseconds moved;
        bool killed;
    } cases[] = {{60s, true}, {59999ms, false}};
    for (const auto& c : cases) {
        int line[2];
        ASSERT_EQ(::pipe2(line, O_CLOEXEC), 0);
        auto clock = std::make_shared<TestSteadyClock>();
        ProcessSpec spec;
        spec.argv = {"sh", "-c", "read got <&3; echo \"$got\""};
        spec.handed = {line[0]};
        spec.out = ProcessSpec::Out::capture;
        spec.limit = 60s;
        spec.clock = clock;
        auto run = std::async(std::launch::async, [&] { return run_process(spec); });
        ASSERT_TRUE(clock->await_waits());
        clock->advance(c.moved);
        if (!c.killed) {
            ASSERT_EQ(::write(line[1], "go\n", 3), 3);
        }
        auto ended = run.get();
        ::close(line[0]);
        ::close(line[1]);
        ASSERT_TRUE(ended) << ended.error().text();
        EXPECT_EQ(ended->timed_out, c.killed) << c.moved.count();
        EXPECT_EQ(ended->exit_code, c.killed ? -1 : 0) << c.moved.count();
        EXPECT_EQ(ended->out, c.killed ? "" : "go\n") << c.moved.count();
    }
}

}  // namespace
}  // namespace vn::platform
