// Time as the program reads it: an injectable clock (the system's, or one a test moves by hand; the
// program's comes from its platform::Env) and whole Unix seconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vn::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until the test moves it.
class TestClock final : public Clock {
public:
    explicit TestClock(std::chrono::system_clock::time_point start = {}) : now_(start) {}
    std::chrono::system_clock::time_point now() const override;
    void set(std::chrono::system_clock::time_point t);
    void advance(std::chrono::system_clock::duration d);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point now_;
};

using SteadyTime = std::chrono::steady_clock::time_point;
// The system's monotonic time, for code that takes no clock of its own (platform/steady_clock.h has
// the injectable one that time limits run on).
SteadyTime steady_now();

// Whole seconds since 1970-01-01 UTC, fractions dropped, 0 for an earlier time.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// The time of `clock` in the same whole seconds.
inline std::int64_t unix_now(const Clock& clock) { return static_cast<std::int64_t>(unix_seconds(clock.now())); }

}  // namespace vn::platform
