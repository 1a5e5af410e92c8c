// The connector and the TLS handshake: the connect deadline, resolution outcomes, and handshakes that
// must fail against openssl s_server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "bridge/connector.h"
#include "bridge/imap_session.h"
#include "peers/bridge_support.h"
#include "peers/script_server.h"
#include "platform/child_process.h"

namespace vn::bridge {
namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// A listener whose backlog is full: further connection attempts get no answer at all.
class FullListener {
public:
    FullListener() {
        listener_ = test::listen_on_loopback(0, port_);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
    }
    ~FullListener() {
        for (int c : fillers_) ::close(c);
        ::close(listener_);
    }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

Resolver resolving_to(Result<Endpoints> answer) {
    return [answer](std::string, std::uint16_t) -> asio::awaitable<Result<Endpoints>> {
        co_return answer;
    };
}

// The connector's failure text, empty when it connected. With `clock` the test moves it past the connect
// limit once the connector waits on that.
std::expected<void, std::string> connect(std::string host, std::uint16_t port, TransportSecurity security,
                                         NetOptions options, platform::TestSteadyClock* clock = nullptr) {
    // The lambda outlives its coroutine, which refers to what it captured.
    auto body = [&]() -> asio::awaitable<std::expected<void, std::string>> {
        auto stream = co_await connect_with_timeout(host, port, security, options);
        if (!stream) co_return std::unexpected(stream.error().message);
        co_return std::expected<void, std::string>{};
    };
    return clock ? test::drive_past(body(), *clock, options.connect) : test::drive(body());
}

TEST(Connector, DeadlineAndResolution) {
    FullListener full;
    auto clock = std::make_shared<platform::TestSteadyClock>();
    auto options = test::clocked_limits(clock);
    auto stalled = connect("127.0.0.1", full.endpoint().port(), TransportSecurity::starttls, options, clock.get());
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "Zeitueberschreitung");

    // The deadline covers all addresses together, also with untried ones left.
    FullListener second;
    options.resolver = resolving_to(Endpoints{full.endpoint(), second.endpoint(), full.endpoint()});
    auto several = connect("mail.example.test", 143, TransportSecurity::starttls, options, clock.get());
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error(), "Zeitueberschreitung");

    // A resolver that does not answer is left behind at the deadline.
    options.resolver = [](std::string, std::uint16_t) -> asio::awaitable<Result<Endpoints>> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
        co_return Endpoints{};
    };
    auto slow = connect("mail.example.test", 143, TransportSecurity::starttls, options, clock.get());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "Zeitueberschreitung");

    options.resolver = resolving_to(Endpoints{});
    auto none = connect("mail.example.test", 143, TransportSecurity::tls, options);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "could not resolve to any address");

    options.resolver = resolving_to(fail(ErrorKind::network, "resolver broke"));
    EXPECT_EQ(connect("mail.example.test", 143, TransportSecurity::tls, options).error(), "resolver broke");

    // An address literal is never resolved; the last attempt's system text is the failure.
    options.resolver = resolving_to(fail(ErrorKind::network, "must not be asked"));
    auto refused = connect("127.0.0.1", 1, TransportSecurity::starttls, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Connection refused");

    // With tls a name that cannot be a TLS server name fails before the handshake.
    test::TestCa::trusted();
    test::ScriptServer listening({test::Step::stall()});
    options.resolver = resolving_to(Endpoints{{asio::ip::make_address("127.0.0.1"), listening.port()}});
    auto bad_name = connect("not a name!", 993, TransportSecurity::tls, options);
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error(), "invalid dns name");
}

// The connector's failures carry their kinds: a passed deadline is a timeout, a host that is no TLS server
// name is invalid, anything else a network failure.
TEST(Connector, FailureKinds) {
    auto kind_of = [](std::string host, std::uint16_t port, TransportSecurity security, NetOptions options) {
        auto body = [&]() -> asio::awaitable<std::optional<ErrorKind>> {
            auto stream = co_await connect_with_timeout(host, port, security, options);
            if (stream) co_return std::nullopt;
            co_return stream.error().kind;
        };
        return test::drive(body());
    };
    NetOptions options;
    options.resolver = resolving_to(fail(ErrorKind::network, "resolver broke"));
    EXPECT_EQ(kind_of("mail.example.test", 143, TransportSecurity::tls, options), ErrorKind::network);
    options.resolver = resolving_to(Endpoints{});
    EXPECT_EQ(kind_of("mail.example.test", 143, TransportSecurity::tls, options), ErrorKind::network);
    EXPECT_EQ(kind_of("127.0.0.1", 1, TransportSecurity::starttls, options), ErrorKind::network);
    test::TestCa::trusted();
    test::ScriptServer listening({test::Step::stall()});
    options.resolver = resolving_to(Endpoints{{asio::ip::make_address("127.0.0.1"), listening.port()}});
    EXPECT_EQ(kind_of("not a name!", 993, TransportSecurity::tls, options), ErrorKind::invalid);

    FullListener full;
    auto clock = std::make_shared<platform::TestSteadyClock>();
    auto limited = test::clocked_limits(clock);
    auto body = [&]() -> asio::awaitable<std::optional<ErrorKind>> {
        auto stream = co_await connect_with_timeout("127.0.0.1", full.endpoint().port(), TransportSecurity::starttls, limited);
        if (stream) co_return std::nullopt;
        co_return stream.error().kind;
    };
    EXPECT_EQ(test::drive_past(body(), *clock, limited.connect), ErrorKind::timeout);
}

TEST(Connector, ServerNames) {
    for (const char* good : {"127.0.0.1", "::1", "imap.example.test", "mail-1.example.test.", "a_b.example"})
        EXPECT_TRUE(is_tls_server_name(good)) << good;
    for (const char* bad : {"", "a b", "-a.example", "a-.example", "a..b", "ex*mple.test", "[::1]"})
        EXPECT_FALSE(is_tls_server_name(bad)) << bad;
}

// openssl s_server on the test's own address: a certificate for another name, one from an unknown CA,
// and a server that speaks only TLS 1.1 all fail the handshake, and the session is unreachable.
TEST(Connector, HandshakeFailuresAgainstOpensslServer) {
    const auto& trusted = test::TestCa::trusted();
    test::TempDir dir;
    const auto address = test::own_loopback_address();
    struct Case {
        const char* name;
        test::ServerCert cert;
        std::vector<std::string> extra;
        std::string text;
    };
    std::vector<Case> cases = {
        {"wrong name", trusted.issue(dir.path(), "IP:127.0.0.2,DNS:other.example.test"), {},
         "invalid peer certificate: IP address mismatch"},
        {"unknown CA", test::TestCa::unknown().issue(dir.path(), "IP:" + address), {},
         "invalid peer certificate: unable to get local issuer certificate"},
        {"TLS 1.1 only", trusted.issue(dir.path(), "IP:" + address), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, ""},
    };
    std::uint16_t port = 4433;
    for (auto& c : cases) {
        ASSERT_TRUE(c.cert.ok()) << c.name;
        std::vector<std::string> argv{"openssl", "s_server", "-accept", address + ":" + std::to_string(port), "-cert",
                                      c.cert.cert.string(), "-key", c.cert.key.string(), "-naccept", "1"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        test::ChildProcess server(argv);
        ASSERT_TRUE(server.read_until("ACCEPT")) << c.name;
        auto account = test::imap_account(address, port, TransportSecurity::tls, "u@example.test", "pw");
        auto session = test::drive(open_imap_session(account, std::nullopt));
        ASSERT_FALSE(session) << c.name;
        EXPECT_EQ(session.error().kind, PrivateError::Kind::unreachable) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(session.error().text, c.text) << c.name;
        } else {
            EXPECT_FALSE(session.error().text.empty());
            EXPECT_EQ(session.error().text.find("invalid peer certificate"), std::string::npos) << session.error().text;
        }
        ++port;
    }
}

}  // namespace
}  // namespace vn::bridge
