// The private account bridge's connections: a byte stream over TCP or TLS, the connector with its time
// limit, the TLS handshake, and the one TLS client configuration every IMAP and SMTP connection shares.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>

#include "common/account.h"
#include "common/result.h"
#include "platform/steady_clock.h"

namespace vn::bridge {

using SteadyTime = std::chrono::steady_clock::time_point;

// The bridge's own text for a step that ran out of time.
inline constexpr const char* kTimeout = "Zeitueberschreitung";

// Resolves a host name to the addresses to try, in order; a failure when resolution fails.
using Resolver = std::function<asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>>(std::string host, std::uint16_t port)>;

// Time limits of the connection steps, the clock they run on and the resolver; tests shorten the limits
// or move a clock of their own, and bring their own resolver (the system's when empty).
struct NetOptions {
    std::chrono::milliseconds connect{20000};    // name resolution and TCP connect together
    std::chrono::milliseconds handshake{30000};  // the TLS handshake; the IMAP greeting has the same
    std::chrono::milliseconds answer{120000};    // how long an IMAP server may stay silent; every SMTP reply
    std::chrono::milliseconds command{120000};   // a whole IMAP command, before its allowance for size
    std::uint64_t bytes_per_second = 65536;      // each that many bytes of an IMAP command add a second
    std::chrono::milliseconds request{300000};   // a whole private request, as the gateway's requests
    std::optional<SteadyTime> deadline;          // the end of the request served: no IMAP step runs past it
    Resolver resolver;
    std::shared_ptr<const platform::SteadyClock> clock;  // empty: the system's steady clock

    const platform::SteadyClock& time() const { return platform::clock_or_system(clock); }
};

// One connected byte stream, plain TCP or TLS over TCP. Every read and write takes a deadline on the
// stream's clock; one that passes gives std::errc::timed_out.
class NetStream {
public:
    using Tcp = asio::ip::tcp::socket;
    using Tls = asio::ssl::stream<Tcp>;

    explicit NetStream(Tcp socket, std::shared_ptr<const platform::SteadyClock> clock = {});
    explicit NetStream(std::unique_ptr<Tls> tls, std::shared_ptr<const platform::SteadyClock> clock = {});
    NetStream(NetStream&&) noexcept;
    NetStream& operator=(NetStream&&) noexcept;
    ~NetStream();

    // Reads what is there (at least one byte); 0 bytes only with an error (asio::error::eof at the end).
    asio::awaitable<std::expected<std::size_t, std::error_code>> read_some(void* data, std::size_t size, SteadyTime deadline);
    asio::awaitable<std::expected<void, std::error_code>> write_all(const void* data, std::size_t size, SteadyTime deadline);

    // The plain socket for the TLS upgrade after STARTTLS; the stream is empty afterwards.
    Tcp take_plain();
    void close();

    // The clock the deadlines are on.
    const platform::SteadyClock& time() const { return platform::clock_or_system(clock_); }
    const std::shared_ptr<const platform::SteadyClock>& clock() const { return clock_; }

private:
    std::variant<Tcp, std::unique_ptr<Tls>> s_;
    std::shared_ptr<const platform::SteadyClock> clock_;
};

// The text of a stream error as the bridge reports it ("Zeitueberschreitung" for a passed deadline).
std::string net_error_text(const std::error_code& ec);
// The same as a failure: a timeout for a passed deadline, else a network failure.
Error net_error(const std::error_code& ec);

// Resolution and TCP connect within options.connect (a timeout, "Zeitueberschreitung", when it passes),
// then for `tls` the handshake with `host` as server name. Failures are network, timeout, or invalid for a
// host that is no TLS server name; the message is the text the bridge reports.
asio::awaitable<Result<NetStream>> connect_with_timeout(std::string host, std::uint16_t port, TransportSecurity security,
                                                        NetOptions options = {});

// Wraps a plain stream in TLS: the chain checked against the trust roots, the name against `host`.
asio::awaitable<Result<NetStream>> tls_handshake(NetStream plain, std::string host, NetOptions options = {});

// Built once, at the first use: TLS 1.2 and 1.3, peer verification, and the trust roots of SSL_CERT_FILE
// and SSL_CERT_DIR when either is set, else OpenSSL's default paths.
asio::ssl::context& tls_client_config();

// A host usable as a TLS server name: an IP address or a DNS name.
bool is_tls_server_name(std::string_view host);

}  // namespace vn::bridge
