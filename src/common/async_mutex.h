// An async mutex for coroutines on asio executors (asio has none): waiters queue in arrival order and
// resume on their own executor when the lock passes to them; no thread blocks while waiting.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace vn {

class AsyncMutex;

// Holds an AsyncMutex until destroyed or released; moving passes the ownership.
class AsyncLock {
public:
    AsyncLock() = default;
    explicit AsyncLock(AsyncMutex& mutex) : mutex_(&mutex) {}
    AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    AsyncLock& operator=(AsyncLock&& other) noexcept {
        if (this != &other) {
            release();
            mutex_ = std::exchange(other.mutex_, nullptr);
        }
        return *this;
    }
    ~AsyncLock() { release(); }
    inline void release();
    bool owns() const { return mutex_ != nullptr; }

private:
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Resumes once the caller owns the mutex. The mutex must outlive every waiter.
    asio::awaitable<AsyncLock> lock() {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                std::unique_lock guard(m_);
                if (!locked_) {
                    locked_ = true;
                    guard.unlock();
                    asio::post(std::move(handler));
                    return;
                }
                // The handler is move-only; std::function needs a copyable callable.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                waiters_.push_back([shared] { asio::post(std::move(*shared)); });
            },
            asio::use_awaitable);
        co_return AsyncLock(*this);
    }

    // Passes the mutex to the first waiter, if any, else frees it. Never waits.
    void unlock() {
        std::function<void()> next;
        {
            std::lock_guard guard(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next();
    }

private:
    std::mutex m_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

inline void AsyncLock::release() {
    if (mutex_) std::exchange(mutex_, nullptr)->unlock();
}

}  // namespace vn
