// The loopback listener that receives the browser's redirect at the end of an OAuth sign-in: one socket on
// 127.0.0.1 and, for the redirect host "localhost", one on ::1 with the same port chosen by the system.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/result.h"
#include "platform/steady_clock.h"

namespace vn {
class Runtime;
}

namespace vn::bridge {

// Error codes of the listener: "state", "code", "unverstaendlich", "timeout", "kein freier Port";
// "provider" carries the redirect's "error" value as message; "os" the system's error text.
class OAuthListener {
public:
    OAuthListener() = default;
    OAuthListener(int v4, int v6, std::uint16_t port) : v4_(v4), v6_(v6), port_(port) {}
    ~OAuthListener();
    OAuthListener(OAuthListener&& other) noexcept;
    OAuthListener& operator=(OAuthListener&& other) noexcept;
    OAuthListener(const OAuthListener&) = delete;
    OAuthListener& operator=(const OAuthListener&) = delete;

    std::uint16_t port() const { return port_; }
    int v4() const { return v4_; }
    int v6() const { return v6_; }  // -1 without a ::1 socket

private:
    void close();
    int v4_ = -1;
    int v6_ = -1;
    std::uint16_t port_ = 0;
};

// Binds the listener for a redirect host. ::1 is added only for "localhost"; when it is taken on the port
// the system chose for 127.0.0.1, the next of 10 attempts picks another port. ::1 failing otherwise (no
// IPv6) leaves 127.0.0.1 alone.
Result<OAuthListener> bind_oauth_listener(std::string_view redirect_host);

// The whole HTTP answer to the redirect: status line, three headers, the 264-byte German page.
extern const std::string_view kOAuthDonePage;

struct ListenerLimits {
    std::chrono::milliseconds wait{std::chrono::seconds(300)};  // until the redirect arrives
    std::chrono::milliseconds read{5000};                       // for one connection's request line
    std::shared_ptr<const platform::SteadyClock> clock;         // the limits' time; empty: the system's
};

// Waits on the calling thread for the first request whose first line holds "state=", answers it with
// kOAuthDonePage and gives the code of its query (or the failure it names). Requests without "state="
// are closed unanswered and the wait goes on. The listener closes when the task ends.
Result<std::string> oauth_listener_task(OAuthListener listener, std::string expected_state, ListenerLimits limits = {});

// Runs oauth_listener_task on the run time's blocking pool and waits for its result; a task that ends
// abnormally gives the error "abgebrochen".
asio::awaitable<Result<std::string>> await_oauth_listener(Runtime& runtime, OAuthListener listener,
                                                          std::string expected_state, ListenerLimits limits = {});

}  // namespace vn::bridge
