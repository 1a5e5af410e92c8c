// The monotonic time that time limits run on, and the wait for a point of it: the system's steady
// clock, or one that stands still until a test moves it, so that a limit passes without waiting for it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "platform/clock.h"

namespace vn::platform {

class SteadyClock {
public:
    virtual ~SteadyClock() = default;
    virtual SteadyTime now() const = 0;
    // Completes on the awaiting coroutine's executor once now() has reached `deadline`, or at once when
    // the wait is cancelled (the losing side of an `||`); never throws.
    virtual asio::awaitable<void> wait_until(SteadyTime deadline) const = 0;
    // Completes once `d` has passed from now(), as wait_until does.
    asio::awaitable<void> wait_for(std::chrono::steady_clock::duration d) const { return wait_until(now() + d); }
};

class SystemSteadyClock final : public SteadyClock {
public:
    SteadyTime now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> wait_until(SteadyTime deadline) const override;
};

// Stands still until the test moves it; a wait ends when a move reaches its deadline.
class TestSteadyClock final : public SteadyClock {
public:
    explicit TestSteadyClock(SteadyTime start = SteadyTime(std::chrono::hours(1))) : now_(start) {}
    SteadyTime now() const override;
    asio::awaitable<void> wait_until(SteadyTime deadline) const override;

    void advance(std::chrono::steady_clock::duration d);
    // Waits until some wait would end by a move of `d` (the code under test waits on that limit), then
    // moves the clock by `d`. False, and the clock unmoved, when no such wait began within `guard` of
    // real time: a test that hangs fails instead.
    bool advance_once_waited(std::chrono::steady_clock::duration d,
                             std::chrono::milliseconds guard = std::chrono::seconds(30));
    // The waits under way.
    std::size_t waiting() const;
    // Waits until `n` waits are under way (the code under test has come to wait on its limits); false
    // when they did not begin within `guard` of real time.
    bool await_waits(std::size_t n = 1, std::chrono::milliseconds guard = std::chrono::seconds(30)) const;

private:
    struct Wait {
        SteadyTime deadline;
        std::weak_ptr<asio::steady_timer> timer;
        asio::any_io_executor executor;
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    SteadyTime now_;
    mutable std::uint64_t next_ = 0;
    mutable std::map<std::uint64_t, Wait> waits_;
};

// The system's steady clock, shared; what the program uses wherever no other clock was injected.
std::shared_ptr<const SteadyClock> system_steady_clock();
// The clock given, else the system's.
inline const SteadyClock& clock_or_system(const std::shared_ptr<const SteadyClock>& clock) {
    return clock ? *clock : *system_steady_clock();
}

}  // namespace vn::platform
