// Locks that carry a German name. A holder that fails (an exception escaping while the lock is held)
// ends the process with that name: the guarded data may be half-changed and must not be used again.
#pragma once
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/fail_fast.h"

namespace vn {

namespace detail {
// Checks on destruction whether the guard is being left by an exception.
class PoisonCheck {
public:
    explicit PoisonCheck(const char* name) : name_(name), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonCheck() {
        if (std::uncaught_exceptions() > exceptions_) fail_fast(name_);
    }
    PoisonCheck(const PoisonCheck&) = delete;
    PoisonCheck& operator=(const PoisonCheck&) = delete;

private:
    const char* name_;
    int exceptions_;
};
}  // namespace detail

template <class T>
class NamedMutex {
public:
    explicit NamedMutex(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}

    class Guard {
    public:
        Guard(NamedMutex& m) : lock_(m.mutex_), check_(m.name_), value_(m.value_) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        detail::PoisonCheck check_;
        T& value_;
    };

    Guard lock() { return Guard(*this); }

    // Runs f with the value under the lock and returns what f returns.
    template <class F>
    decltype(auto) with(F&& f) {
        Guard g(*this);
        return std::forward<F>(f)(*g);
    }

    const char* name() const { return name_; }

private:
    const char* name_;
    std::mutex mutex_;
    T value_;
};

template <class T>
class NamedSharedMutex {
public:
    explicit NamedSharedMutex(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}

    class ReadGuard {
    public:
        ReadGuard(NamedSharedMutex& m) : lock_(m.mutex_), check_(m.name_), value_(m.value_) {}
        const T& operator*() const { return value_; }
        const T* operator->() const { return &value_; }

    private:
        std::shared_lock<std::shared_mutex> lock_;
        detail::PoisonCheck check_;
        const T& value_;
    };

    class WriteGuard {
    public:
        WriteGuard(NamedSharedMutex& m) : lock_(m.mutex_), check_(m.name_), value_(m.value_) {}
        T& operator*() { return value_; }
        T* operator->() { return &value_; }

    private:
        std::unique_lock<std::shared_mutex> lock_;
        detail::PoisonCheck check_;
        T& value_;
    };

    ReadGuard read() { return ReadGuard(*this); }
    WriteGuard write() { return WriteGuard(*this); }

    template <class F>
    decltype(auto) with_read(F&& f) {
        ReadGuard g(*this);
        return std::forward<F>(f)(*g);
    }
    template <class F>
    decltype(auto) with_write(F&& f) {
        WriteGuard g(*this);
        return std::forward<F>(f)(*g);
    }

    const char* name() const { return name_; }

private:
    const char* name_;
    std::shared_mutex mutex_;
    T value_;
};

}  // namespace vn
