/*
 * Suspends the awaiting coroutine on a timer without blocking its thread; real_pause hands out the
 * same wait as a Pause.
 */
#include "common/pause.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vn {

asio::awaitable<void> wait_for_real(std::chrono::nanoseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

Pause real_pause() { return wait_for_real; }

}  // namespace vn
