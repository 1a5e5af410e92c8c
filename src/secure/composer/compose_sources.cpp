/*
 * Supplies the composer with real time, host name, random bytes and unique tokens, and holds the
 * pure functions that shape tokens and host names. A token joins the current time, a mixed
 * per-thread counter and a thread tag. The token state is thread-local, so counting needs no lock.
 */
#include "secure/composer/compose_sources.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <functional>
#include <thread>

#include "common/fail_fast.h"
#include "platform/env.h"

namespace vn::secure {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void os_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // A failing random source goes to fail_fast, since a predictable seed could let tokens of two
    // processes coincide.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) fail_fast("Zufallsquelle");
}

// Per thread: a random seed, so that tokens of two processes with equal clocks still differ, and the
// counter that keeps the tokens of this thread apart within one nanosecond.
struct ThreadTokenState {
    std::uint64_t seed = 0;
    std::uint64_t tag = 0;
    std::uint64_t counter = 0;
    ThreadTokenState() {
        std::uint8_t raw[8];
        os_random(raw);
        for (auto b : raw) seed = (seed << 8) | b;
        // The seed is mixed into the tag because thread ids may repeat between processes.
        tag = splitmix64(std::hash<std::thread::id>{}(std::this_thread::get_id()) ^ splitmix64(seed));
    }
};

class SystemComposeSources final : public ComposeSources {
public:
    std::chrono::system_clock::time_point now() override { return platform::system_wall_clock()->now(); }

    std::string host_name() override {
        // The array starts zeroed and gethostname gets one byte less than its size, so the name is
        // terminated even when it is cut short.
        char name[HOST_NAME_MAX + 1] = {};
        if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
        return message_id_host(name);
    }

    std::string unique_token(char separator) override {
        thread_local ThreadTokenState state;
        // splitmix64 is a bijection: different counters never give the same number on one thread.
        std::uint64_t mixed = splitmix64(state.seed + state.counter++);
        return format_unique_token(now(), mixed, state.tag, separator);
    }

    void random_bytes(std::span<std::uint8_t> out) override { os_random(out); }
};

}  // namespace

ComposeSources& system_compose_sources() {
    static SystemComposeSources sources;
    return sources;
}

std::string format_unique_token(std::chrono::system_clock::time_point time, std::uint64_t counter,
                                std::uint64_t thread_tag, char separator) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    // A negative count would otherwise wrap to a huge unsigned number.
    std::uint64_t nanos = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    // 255 ns, counter 16 and tag 1 with "." give "ff.10.1".
    return fmt::format("{:x}{}{:x}{}{:x}", nanos, separator, counter, separator, thread_tag);
}

std::string message_id_host(std::string_view name) {
    if (name.empty()) return "localhost";
    for (char c : name) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!fits) return "localhost";
    }
    // Dots may only stand between other characters, so "a..b" and "host." become "localhost". The
    // empty name must be handled before front() and back() are called.
    if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos) return "localhost";
    return std::string(name);
}

}  // namespace vn::secure
