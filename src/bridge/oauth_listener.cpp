/*
 * Receives the browser's redirect at the end of an OAuth sign-in on a loopback port and returns
 * the authorization code it carries. bind_oauth_listener finds a port and hands out an
 * OAuthListener owning one or two sockets. await_oauth_listener moves it to the blocking pool,
 * where oauth_listener_task accepts connections until one brings the redirect or the time runs
 * out. Of a connection only the start is read, up to the first line, and redirect_result judges
 * that line by state, error and code, in this order.
 */
#include "bridge/oauth_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/form_urlencoded.h"
#include "common/runtime.h"
#include "platform/steady_clock.h"

namespace vn::bridge {
namespace {


Error os_error(int err) { return Error(ErrorKind::io, "os", std::strerror(err)); }

// Closes its descriptor at scope end, so early returns need no cleanup. release() gives it away
// and leaves -1, which the destructor skips.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() { return std::exchange(fd, -1); }
};

// A listening socket on a loopback address; errno tells why it failed.
int listen_loopback(int family, std::uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    Fd guard(fd);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        // Keeps this socket to IPv6 alone, so that it can sit on the port number the IPv4 socket
        // already holds.
        int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd, 16) != 0) return -1;
    return guard.release();
}

bool set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The timeout for poll: not negative, which poll would take as no limit, and at most a minute, so
// the cast to int fits. With 90 s left it gives 60'000, and the accept loop then asks again for
// the other 30 s.
int remaining_ms(const platform::SteadyClock& clock, platform::SteadyTime deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
    if (left <= 0) return 0;
    return left > 60'000 ? 60'000 : int(left);
}

// The request's first line: bytes up to the first line feed, at most 4096 bytes read, within the limit.
// A browser may send the line in more than one piece, so reading goes on until the line is whole.
std::string read_first_line(int fd, std::chrono::milliseconds limit, const platform::SteadyClock& clock) {
    std::string data;
    auto deadline = clock.now() + limit;
    char buf[4096];
    while (data.size() < sizeof buf) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(clock, deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // The room shrinks with each piece: after 1000 bytes recv may take 3096 more, so data
        // stays within 4096.
        ssize_t n = ::recv(fd, buf, sizeof buf - data.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, std::size_t(n));
        if (data.find('\n') != std::string::npos) break;
    }
    // Without a line feed find gives npos and substr returns all that was read. A carriage return
    // stays at the end; words() drops it as a blank.
    return data.substr(0, data.find('\n'));
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the browser went away: the page is a courtesy
        data.remove_prefix(std::size_t(n));
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into line, which must outlive them. "GET /?code=c HTTP/1.1" gives three;
// runs of blanks give no empty ones.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Of a repeated name the first wins. Null means absent, unlike a present but empty value; the
// pointer is good only while pairs lives.
const std::string* first_value(const FormPairs& pairs, std::string_view name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return &v;
    return nullptr;
}

// What the redirect's request line says: the code, or the failure it names.
Result<std::string> redirect_result(std::string_view line, const std::string& expected_state) {
    auto w = words(line);
    if (w.size() < 2) return fail_coded(ErrorKind::invalid, "unverstaendlich");
    std::string_view target = w[1];
    auto question = target.find('?');
    auto pairs = parse_form(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    const std::string* state = first_value(pairs, "state");
    // State comes first: unless it matches, neither a code nor an error text is taken from the
    // request. After that an error wins over a code.
    if (!state || *state != expected_state) return fail_coded(ErrorKind::invalid, "state");
    if (const std::string* error = first_value(pairs, "error")) return fail_coded(ErrorKind::refused, "provider", *error);
    if (const std::string* code = first_value(pairs, "code")) return *code;
    return fail_coded(ErrorKind::invalid, "code");
}

// The page the browser shows after the redirect, whatever the sign-in makes of it afterwards.
#define VN_DONE_PAGE_BODY                                                  \
    "<!doctype html><meta charset=utf-8><title>Varnelo Mail</title>"      \
    "<body style=\"font:16px system-ui;text-align:center;margin-top:20vh\">" \
    "<h1 style=\"font-size:20px\">Anmeldung abgeschlossen</h1>"            \
    "<p>Sie k\xC3\xB6nnen dieses Fenster schlie\xC3\x9F" "en und zu Varnelo Mail zur\xC3\xBC" "ckkehren.</p>"
// Ties the body to the Content-Length written out below: both numbers must change with the text.
// Bytes are counted, so an umlaut makes two. The literals are split after \x9F and \xBC because
// the e and c that follow would be read as further hex digits.
static_assert(std::string_view(VN_DONE_PAGE_BODY).size() == 264);

constexpr std::string_view kDonePage =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 264\r\n"
    "\r\n" VN_DONE_PAGE_BODY;
#undef VN_DONE_PAGE_BODY

}  // namespace

const std::string_view kOAuthDonePage = kDonePage;

OAuthListener::~OAuthListener() { close(); }

// Leaves -1 in the source, so its destructor closes nothing and each socket is closed by one
// owner.
OAuthListener::OAuthListener(OAuthListener&& other) noexcept
    : v4_(std::exchange(other.v4_, -1)), v6_(std::exchange(other.v6_, -1)), port_(std::exchange(other.port_, 0)) {}

OAuthListener& OAuthListener::operator=(OAuthListener&& other) noexcept {
    if (this != &other) {
        close();
        v4_ = std::exchange(other.v4_, -1);
        v6_ = std::exchange(other.v6_, -1);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

void OAuthListener::close() {
    if (v4_ >= 0) ::close(v4_);
    if (v6_ >= 0) ::close(v6_);
    v4_ = v6_ = -1;
}

Result<OAuthListener> bind_oauth_listener(std::string_view redirect_host) {
    // The kernel picks the port for IPv4, and the same number may be taken on IPv6. Then the guard
    // closes the IPv4 socket and the next round draws another port.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int v4 = listen_loopback(AF_INET, 0);
        if (v4 < 0) return std::unexpected(os_error(errno));
        Fd v4_guard(v4);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(v4, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(os_error(errno));
        std::uint16_t port = ntohs(a.sin_port);
        // A browser may reach localhost over either address family, so only that host gets a
        // second socket.
        if (redirect_host != "localhost") return OAuthListener(v4_guard.release(), -1, port);
        int v6 = listen_loopback(AF_INET6, port);
        if (v6 >= 0) return OAuthListener(v4_guard.release(), v6, port);
        // Other failures, such as a machine without IPv6, would not go away with another port: the
        // sign-in goes on with IPv4 alone.
        if (errno != EADDRINUSE) return OAuthListener(v4_guard.release(), -1, port);
    }
    return fail_coded(ErrorKind::network, "kein freier Port");
}

Result<std::string> oauth_listener_task(OAuthListener listener, std::string expected_state, ListenerLimits limits) {
    std::vector<int> sockets{listener.v4()};
    if (listener.v6() >= 0) sockets.push_back(listener.v6());
    // Non-blocking, because the loop below accepts until EAGAIN and would otherwise hang on the
    // first socket while the second has a connection. A moved-from listener holds -1 and ends with
    // EBADF.
    for (int fd : sockets)
        if (fd < 0 || !set_nonblocking(fd, true)) return std::unexpected(os_error(fd < 0 ? EBADF : errno));
    const platform::SteadyClock& clock = platform::clock_or_system(limits.clock);
    auto deadline = clock.now() + limits.wait;
    while (true) {
        for (int fd : sockets) {
            while (true) {
                int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) {
                    // EAGAIN means this socket is drained. An interrupted or aborted accept is
                    // left to the next round, where poll reports what is still pending.
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
                    return std::unexpected(os_error(errno));
                }
                Fd guard(conn);
                std::string line = read_first_line(conn, limits.read, clock);
                // Browsers also open idle connections or ask for an icon; the guard closes such a
                // connection and the wait goes on.
                if (line.find("state=") == std::string::npos) continue;  // not the redirect: no answer
                send_all(conn, kOAuthDonePage);
                return redirect_result(line, expected_state);
            }
        }
        // Checked after the accept round, so a connection already queued when the time runs out is
        // still served, and a wait of zero gets one round.
        if (clock.now() >= deadline) return fail(ErrorKind::timeout);
        // Waiting for the next connection on any socket instead of polling at intervals.
        std::vector<pollfd> polls;
        for (int fd : sockets) polls.push_back(pollfd{fd, POLLIN, 0});
        int ready = ::poll(polls.data(), polls.size(), remaining_ms(clock, deadline));
        if (ready < 0 && errno != EINTR) return std::unexpected(os_error(errno));
    }
}

namespace {

// A plain coroutine with its arguments by value: a capturing lambda coroutine is copied bytewise by g++ 12,
// which frees the captured state twice.
asio::awaitable<Result<std::string>> guarded_listener_task(OAuthListener listener, std::string expected_state,
                                                           ListenerLimits limits) {
    try {
        co_return oauth_listener_task(std::move(listener), std::move(expected_state), limits);
    } catch (...) {
        co_return fail_coded(ErrorKind::cancelled, "abgebrochen");
    }
}

}  // namespace

asio::awaitable<Result<std::string>> await_oauth_listener(Runtime& runtime, OAuthListener listener,
                                                          std::string expected_state, ListenerLimits limits) {
    // Taken before the work moves to the pool: bind_executor brings the completion back here, so
    // the caller does not resume on a pool thread.
    auto exec = co_await asio::this_coro::executor;
    co_return co_await asio::co_spawn(runtime.blocking_pool(),
                                      guarded_listener_task(std::move(listener), std::move(expected_state), limits),
                                      asio::bind_executor(exec, asio::use_awaitable));
}

}  // namespace vn::bridge
