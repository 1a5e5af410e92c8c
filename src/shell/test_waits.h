// Background waits that the shell's driver (the pipe shell's) steps, for end-to-end tests of what the
// program does over time. Only a build with the CMake option VARNELO_TEST_CLOCK has them, and only when its
// environment sets VARNELO_TEST_CLOCK=step; a shipped build always waits on the real clock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio.hpp>

namespace vn::platform {
class DriverLines;
class Shell;
}  // namespace vn::platform

namespace vn::shell {

inline constexpr const char* kTestClockVariable = "VARNELO_TEST_CLOCK";

// Each wait writes {"op":"test_wait","id":N,"task":<task>,"seconds":S} and lasts until the driver
// answers {"op":"test_advance","id":N}.
class SteppedWaits : public std::enable_shared_from_this<SteppedWaits> {
public:
    explicit SteppedWaits(platform::DriverLines& driver) : driver_(driver) {}
    asio::awaitable<bool> wait(std::string task, std::chrono::seconds seconds);
    // Ends wait `id`; an id no wait has is answered with an "unknown_id" error line.
    void advance(std::uint64_t id);

private:
    platform::DriverLines& driver_;
    std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> waiting_;
};

// The stepped waits of this start (registering "test_advance" with the shell's driver), or none: not a
// test build, not asked for, or a shell without a driver.
std::shared_ptr<SteppedWaits> stepped_waits(platform::Shell& shell);

}  // namespace vn::shell
