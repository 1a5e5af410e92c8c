// The waits of the background tasks (the outbox loop's interval, the prefetch's pause): a function that
// completes after the time given, so that tests can let the tasks go on without waiting for real.
#pragma once
#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

namespace vn {

using Pause = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;

// Waits for real on a timer of the awaiting coroutine's executor.
asio::awaitable<void> wait_for_real(std::chrono::nanoseconds wait);
Pause real_pause();

}  // namespace vn
