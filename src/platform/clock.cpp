/*
 * Supplies wall-clock and steady time, each with a variant that tests move by hand. On the manual
 * steady clock a coroutine registers its deadline and sleeps on a timer that does not expire by
 * itself; advancing the clock removes the due entries and posts a cancel to each waiter's
 * executor. One mutex guards the time and the table of waits, and a condition variable tells test
 * threads when either changes.
 */
#include "platform/clock.h"

#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/steady_clock.h"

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

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    // floor rounds towards the past: 1.9 s gives 1, while -0.5 s gives -1 and is then clamped to
    // 0.
    auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<void> SystemSteadyClock::wait_until(SteadyTime deadline) const {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

SteadyTime TestSteadyClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

asio::awaitable<void> TestSteadyClock::wait_until(SteadyTime deadline) const {
    auto executor = co_await asio::this_coro::executor;
    // Real time never ends this wait; only a cancel does.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // The wait is taken out however it ends, also when its loop goes away with the wait in it: a move
    // of the clock never reaches a loop that has gone.
    struct Registration {
        const TestSteadyClock& clock;
        std::uint64_t id = 0;
        ~Registration() {
            if (id == 0) return;
            {
                std::lock_guard lock(clock.mutex_);
                clock.waits_.erase(id);
            }
            clock.changed_.notify_all();
        }
    } registration{*this};
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock as the registration, so no advance can slip in between and
        // miss this wait. Returning here leaves the id 0, and the destructor then has nothing to
        // erase.
        if (now_ >= deadline) co_return;
        registration.id = ++next_;
        waits_.emplace(registration.id, Wait{deadline, timer, executor});
    }
    changed_.notify_all();
    // as_tuple delivers the cancel as a returned error code instead of an exception, so the waiter
    // resumes normally.
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

void TestSteadyClock::advance(std::chrono::steady_clock::duration d) {
    {
        std::lock_guard lock(mutex_);
        now_ += d;
        for (auto it = waits_.begin(); it != waits_.end();) {
            if (it->second.deadline <= now_) {
                // The timer belongs to the waiting coroutine's executor: it is ended there. Posted under
                // the lock, while the wait (and so its loop) is still there.
                asio::post(it->second.executor, [timer = it->second.timer] {
                    // The wait may have ended before this handler runs, and its timer is then
                    // gone.
                    if (auto t = timer.lock()) t->cancel();
                });
                it = waits_.erase(it);
            } else {
                ++it;
            }
        }
    }
    changed_.notify_all();
}

bool TestSteadyClock::advance_once_waited(std::chrono::steady_clock::duration d, std::chrono::milliseconds guard) {
    {
        std::unique_lock lock(mutex_);
        // With the clock at 10 s and d of 5 s, a deadline of 15 s qualifies and 16 s does not. The
        // guard runs in real time; when it expires, the clock stays put.
        bool seen = changed_.wait_for(lock, guard, [&] {
            for (const auto& [id, w] : waits_)
                if (w.deadline <= now_ + d) return true;
            return false;
        });
        if (!seen) return false;
    }
    // Called after the lock is released, because advance takes the same mutex.
    advance(d);
    return true;
}

std::size_t TestSteadyClock::waiting() const {
    std::lock_guard lock(mutex_);
    return waits_.size();
}

bool TestSteadyClock::await_waits(std::size_t n, std::chrono::milliseconds guard) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return waits_.size() >= n; });
}

std::shared_ptr<const SteadyClock> system_steady_clock() {
    static const std::shared_ptr<const SteadyClock> clock = std::make_shared<SystemSteadyClock>();
    return clock;
}

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace vn::platform
