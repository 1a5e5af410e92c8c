#include "platform/clock.h"

#include <vector>

namespace vn::platform {

std::chrono::system_clock::time_point TestClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void TestClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

void TestClock::advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
}

namespace {
std::mutex clock_mutex;
std::shared_ptr<const Clock>& clock_slot() {
    static std::shared_ptr<const Clock> slot = std::make_shared<SystemClock>();
    return slot;
}
}  // namespace

const Clock& process_clock() {
    std::lock_guard lock(clock_mutex);
    // The installed clock lives for the process: set_process_clock keeps every clock it was given.
    return *clock_slot();
}

void set_process_clock(std::shared_ptr<const Clock> clock) {
    static std::vector<std::shared_ptr<const Clock>> kept;
    std::lock_guard lock(clock_mutex);
    if (!clock) clock = std::make_shared<SystemClock>();
    kept.push_back(clock_slot());
    clock_slot() = std::move(clock);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vn::platform

namespace vn {
std::uint64_t now_unix_seconds() { return platform::unix_seconds(platform::process_clock().now()); }
}  // namespace vn
