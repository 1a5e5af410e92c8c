/*
 * Lets a driver end background waits one by one instead of the clock. A waiting coroutine parks on
 * a timer, files a release under a fresh id and reports that id; a "test_advance" line carrying
 * the id leads to the release, which cancels the timer. Ids and releases are shared by both sides
 * under one mutex.
 */
#include "shell/test_waits.h"

#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "platform/environment.h"
#include "platform/shell.h"

namespace vn::shell {

asio::awaitable<bool> SteppedWaits::wait(std::string task, std::chrono::seconds seconds) {
    auto executor = co_await asio::this_coro::executor;
    // The latest possible expiry leaves the cancel as the only practical end; the requested
    // seconds are just reported to the driver.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = ++next_;
        // The release runs on the waiting coroutine's executor, so the wait has begun by then.
        waiting_[id] = [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); };
    }
    // Sent only after the release is stored, so that even an immediate answer finds its id.
    driver_.emit(ordered_json{{"op", "test_wait"}, {"id", id}, {"task", task}, {"seconds", seconds.count()}});
    asio::error_code ec;
    // The cancel completes the wait with an error; redirecting it into ec keeps it from being
    // thrown, and the result is true.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return true;
}

void SteppedWaits::advance(std::uint64_t id) {
    std::function<void()> release;
    {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(id);
        if (it == waiting_.end()) {
            driver_.error_line("unknown_id", "no wait " + std::to_string(id));
            return;
        }
        // Taken out under the lock and run after it; a second advance with the same id gets
        // "unknown_id".
        release = std::move(it->second);
        waiting_.erase(it);
    }
    release();
}

std::shared_ptr<SteppedWaits> stepped_waits([[maybe_unused]] platform::Shell& shell) {
#ifdef VARNELO_TEST_CLOCK
    const auto asked = platform::read_environment(kTestClockVariable);
    auto* driver = shell.driver_lines();
    if (asked != "step" || !driver) return nullptr;
    auto waits = std::make_shared<SteppedWaits>(*driver);
    // The weak pointer keeps this handler from extending the life of the waits; once they are
    // gone, a well-formed line does nothing.
    driver->on_op("test_advance", [driver, weak = std::weak_ptr<SteppedWaits>(waits)](const json& line) {
        auto id = line.find("id");
        if (id == line.end() || !id->is_number_unsigned()) return driver->error_line("bad_member", "id");
        if (auto w = weak.lock()) w->advance(id->get<std::uint64_t>());
    });
    return waits;
#else
    return nullptr;
#endif
}

}  // namespace vn::shell
