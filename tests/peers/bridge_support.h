// What the bridge's network tests share: a run time to drive the coroutines, a clock the test moves past
// the time limits, and accounts for peers.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bridge/connector.h"
#include "common/account.h"
#include "common/runtime.h"
#include "peers/test_ca.h"
#include "platform/steady_clock.h"

namespace vn::test {

// The run time of the test process: sessions and streams that a coroutine gives back live on it.
inline Runtime& test_runtime() {
    static Runtime rt(2, 1);
    return rt;
}

// Runs one coroutine of the bridge to its end.
template <class T>
T drive(asio::awaitable<T> task) {
    return block_on(test_runtime(), std::move(task));
}

// Runs a coroutine whose peer goes silent: once `silent` has returned (the peer got there), the clock is
// moved by `limit` whenever the coroutine waits on a deadline that the move passes, until it ends, so
// that the limit ends the wait without the test waiting for it. (A step whose wait the move passed just
// as the step completed is followed by one that waits anew.)
template <class T>
T drive_past(asio::awaitable<T> task, platform::TestSteadyClock& clock, std::chrono::milliseconds limit,
             const std::function<void()>& silent = {}) {
    auto done = start_on(test_runtime(), std::move(task));
    if (silent) silent();
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        clock.advance_once_waited(limit, std::chrono::milliseconds(20));
    return done.get();
}

inline Account imap_account(std::string host, std::uint16_t port, TransportSecurity security, std::string login,
                            std::string password) {
    Account a;
    a.id = "ext:1";
    a.kind = "other";
    a.email = login;
    a.name = login;
    a.login = std::move(login);
    a.password = std::move(password);
    a.imap_host = std::move(host);
    a.imap_port = port;
    a.imap_security = security;
    return a;
}

// A TCP listener on 127.0.0.1 with a port of the system's choice (given in `port`); -1 on failure.
inline int listen_on_loopback(int backlog, std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

// Short limits for the cases that wait for something that never comes.
// Limits on the test's clock, each of its own length, so that moving the clock by one of them passes no
// longer one: only what the test moves the clock for times out.
inline bridge::NetOptions clocked_limits(std::shared_ptr<platform::TestSteadyClock> clock) {
    bridge::NetOptions o;
    o.connect = std::chrono::seconds(40);
    o.handshake = std::chrono::seconds(20);
    o.answer = std::chrono::seconds(10);
    o.clock = std::move(clock);
    return o;
}

}  // namespace vn::test
