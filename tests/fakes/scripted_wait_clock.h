// A steady clock that stands still and whose waits the test scripts: each wait calls the test's function
// with its length and ends when what that function returns ends (at once, or when the test lets it go).
#pragma once
#include <chrono>
#include <functional>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/steady_clock.h"

namespace vn::test {

class ScriptedWaitClock final : public platform::SteadyClock {
public:
    using Wait = std::function<asio::awaitable<void>(std::chrono::nanoseconds length)>;
    explicit ScriptedWaitClock(Wait wait) : wait_(std::move(wait)) {}
    platform::SteadyTime now() const override { return kNow; }
    asio::awaitable<void> wait_until(platform::SteadyTime deadline) const override { co_await wait_(deadline - kNow); }

private:
    static constexpr platform::SteadyTime kNow{std::chrono::hours(1)};
    Wait wait_;
};

}  // namespace vn::test
