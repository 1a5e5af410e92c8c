/*
 * Opens TCP connections, secures them with TLS and reads and writes them, each wait bounded by a
 * deadline of a supplied steady clock. connect_with_timeout finds the addresses of a host and
 * tries them in turn; the socket that connects is returned plain for STARTTLS or goes straight to
 * tls_handshake, which also upgrades a plain stream later. NetStream keeps a plain socket or a TLS
 * stream in one variant, so callers use both alike. Reads and writes report error codes, which
 * net_error turns into the Error values that connecting and the handshake return directly.
 */
#include "bridge/connector.h"

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/environment.h"

namespace vn::bridge {

namespace {

// Errors come back as the first tuple element instead of being thrown. `within` relies on this: a
// step that threw would not end its race against the clock.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using ResolveResult = Result<std::vector<asio::ip::tcp::endpoint>>;

// Runs one asynchronous step against a deadline of `clock`: a step that is still running when it passes is
// cancelled and gives std::errc::timed_out.
template <class... Ts>
asio::awaitable<std::tuple<std::error_code, Ts...>> within(const platform::SteadyClock& clock, SteadyTime deadline,
                                                           asio::awaitable<std::tuple<std::error_code, Ts...>> op) {
    using namespace asio::experimental::awaitable_operators;
    // The first to finish cancels the other: index 0 is the step, failed or not, and index 1 the
    // clock.
    auto r = co_await (std::move(op) || clock.wait_until(deadline));
    if (r.index() == 1) {
        // The other values stay zero, so a timed-out read reports 0 bytes and falls through to its
        // error.
        std::tuple<std::error_code, Ts...> t{};
        std::get<0>(t) = std::make_error_code(std::errc::timed_out);
        co_return t;
    }
    co_return std::get<0>(std::move(r));
}

// A peer that drops the connection without the TLS closing message counts as an ordinary end.
bool is_end_of_stream(const std::error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// An unknown host gives an empty list, not an error; the caller words that case. Other resolver
// failures are network errors.
asio::awaitable<ResolveResult> system_resolve(std::string host, std::uint16_t port) {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    std::vector<asio::ip::tcp::endpoint> out;
    if (ec == asio::error::host_not_found || ec == asio::error::no_data) co_return out;
    if (ec) co_return fail(ErrorKind::network, ec.message());
    for (const auto& entry : results) out.push_back(entry.endpoint());
    co_return out;
}

}  // namespace

NetStream::NetStream(Tcp socket, std::shared_ptr<const platform::SteadyClock> clock)
    : s_(std::move(socket)), clock_(std::move(clock)) {}
NetStream::NetStream(std::unique_ptr<Tls> tls, std::shared_ptr<const platform::SteadyClock> clock)
    : s_(std::move(tls)), clock_(std::move(clock)) {}
NetStream::NetStream(NetStream&&) noexcept = default;
NetStream& NetStream::operator=(NetStream&&) noexcept = default;
NetStream::~NetStream() { close(); }

// Success means at least one byte. Zero bytes without an error are reported as eof, so `size` must
// be above 0.
asio::awaitable<std::expected<std::size_t, std::error_code>> NetStream::read_some(void* data, std::size_t size,
                                                                                 SteadyTime deadline) {
    std::error_code ec;
    std::size_t n = 0;
    if (auto* tls = std::get_if<std::unique_ptr<Tls>>(&s_)) {
        // The pointer is null once the stream has been moved from.
        if (!*tls) co_return std::unexpected(asio::error::not_connected);
        std::tie(ec, n) = co_await within(time(), deadline, (*tls)->async_read_some(asio::buffer(data, size), kTuple));
    } else {
        std::tie(ec, n) = co_await within(time(), deadline, std::get<Tcp>(s_).async_read_some(asio::buffer(data, size), kTuple));
    }
    // Bytes win over an error that came with them.
    if (n > 0) co_return n;
    if (!ec || is_end_of_stream(ec)) co_return std::unexpected(asio::error::eof);
    co_return std::unexpected(ec);
}

// The deadline covers the whole buffer, not each piece. After a failure the caller cannot tell how
// much was sent, so the same data cannot simply be sent again.
asio::awaitable<std::expected<void, std::error_code>> NetStream::write_all(const void* data, std::size_t size,
                                                                          SteadyTime deadline) {
    std::error_code ec;
    std::size_t n = 0;
    if (auto* tls = std::get_if<std::unique_ptr<Tls>>(&s_)) {
        if (!*tls) co_return std::unexpected(asio::error::not_connected);
        std::tie(ec, n) = co_await within(time(), deadline, asio::async_write(**tls, asio::buffer(data, size), kTuple));
    } else {
        std::tie(ec, n) = co_await within(time(), deadline, asio::async_write(std::get<Tcp>(s_), asio::buffer(data, size), kTuple));
    }
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, std::error_code>{};
}

// Gives the socket away, leaving this stream without a usable connection; a TLS stream must still
// hold its pointer.
NetStream::Tcp NetStream::take_plain() {
    if (auto* tls = std::get_if<std::unique_ptr<Tls>>(&s_)) return std::move((*tls)->next_layer());
    return std::move(std::get<Tcp>(s_));
}

// Closes the TCP socket at once, without a TLS closing message. Repeated calls do no harm, and the
// destructor relies on the null check for moved-from streams.
void NetStream::close() {
    std::error_code ignored;
    if (auto* tls = std::get_if<std::unique_ptr<Tls>>(&s_)) {
        if (*tls) (*tls)->lowest_layer().close(ignored);
    } else {
        std::get<Tcp>(s_).close(ignored);
    }
}

// The comparison is by condition, so a timeout reported by the operating system reads the same as
// an expired deadline.
std::string net_error_text(const std::error_code& ec) {
    if (ec == std::errc::timed_out) return kTimeout;
    return ec.message();
}

Error net_error(const std::error_code& ec) {
    return Error(ec == std::errc::timed_out ? ErrorKind::timeout : ErrorKind::network, net_error_text(ec));
}

// Accepts IP addresses and DNS names, with one final dot allowed. "mail.example.org." passes;
// "a..b" fails at the second dot because its label is empty, and "a-.b" fails because a label ends
// in a hyphen.
bool is_tls_server_name(std::string_view host) {
    std::error_code ec;
    asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    char prev = '.';
    for (char c : host) {
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else {
            // A hyphen cannot start a label. The count rises before the comparison, so 63
            // characters pass and the 64th fails.
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      (c == '-' && label > 0);
            if (!ok || ++label > 63) return false;
        }
        prev = c;
    }
    // No dot follows the last label, so its final hyphen is caught here.
    return prev != '-';
}

// Built once at first use and shared by all TLS streams; trust roots changed later are not picked
// up while the process runs.
asio::ssl::context& tls_client_config() {
    static asio::ssl::context ctx = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        SSL_CTX* native = c.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
        // This checks the certificate chain only; tls_handshake adds the expected name for each
        // connection.
        c.set_verify_mode(asio::ssl::verify_peer);
        const platform::TrustRoots roots = platform::trust_roots();
        if (roots.file) SSL_CTX_load_verify_locations(native, roots.file->c_str(), nullptr);
        for (const auto& d : roots.dirs) SSL_CTX_load_verify_locations(native, nullptr, d.c_str());
        // OpenSSL's error queue belongs to the thread, and an entry left in it could be taken for
        // the failure of a later TLS call.
        ERR_clear_error();  // roots that could not be read are skipped
        return c;
    }();
    return ctx;
}

// Owns the connection from here on: any failure closes it.
asio::awaitable<Result<NetStream>> tls_handshake(NetStream plain, std::string host, NetOptions options) {
    if (!is_tls_server_name(host)) co_return fail(ErrorKind::invalid, "invalid dns name");
    auto tls = std::make_unique<NetStream::Tls>(plain.take_plain(), tls_client_config());
    SSL* ssl = tls->native_handle();
    // The expected name must be set before the handshake, since verification happens during it.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    std::error_code not_ip;
    asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        // An address is matched against the certificate's IP entries and sends no SNI, which
        // carries DNS names only.
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // "*.example.org" may match, but "m*.example.org" does not.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    const auto& clock = options.time();
    // The handshake has its own time limit, added to what connecting already took.
    auto deadline = clock.now() + options.handshake;
    auto [ec] = co_await within(clock, deadline, tls->async_handshake(asio::ssl::stream_base::client, kTuple));
    if (ec) {
        long verify = SSL_get_verify_result(ssl);
        if (ec == std::errc::timed_out) co_return fail(ErrorKind::timeout, kTimeout);
        // The certificate's reason is preferred to `ec`, which would only tell that the handshake
        // failed.
        if (verify != X509_V_OK)
            co_return fail(ErrorKind::network, "invalid peer certificate: " + std::string(X509_verify_cert_error_string(verify)));
        if (is_end_of_stream(ec)) co_return fail(ErrorKind::network, "tls handshake eof");
        co_return fail(ErrorKind::network, ec.message());
    }
    co_return NetStream(std::move(tls), options.clock);
}

// One deadline covers the lookup and all connection attempts: with a limit of 10 s and a lookup of
// 3 s, 7 s remain for all addresses together.
asio::awaitable<Result<NetStream>> connect_with_timeout(std::string host, std::uint16_t port, TransportSecurity security,
                                                        NetOptions options) {
    const auto& clock = options.time();
    const auto deadline = clock.now() + options.connect;
    auto exec = co_await asio::this_coro::executor;

    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::error_code not_ip;
    auto address = asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        endpoints.emplace_back(address, port);
    } else {
        // The system resolver cannot be cancelled: it finishes on its own while the deadline decides.
        using namespace asio::experimental::awaitable_operators;
        using ResolveChannel = asio::experimental::concurrent_channel<void(std::error_code, ResolveResult)>;
        // Shared with the completion handler, so a late result still has a place to go after this
        // function has returned; the one slot lets it be stored without a receiver.
        auto channel = std::make_shared<ResolveChannel>(exec, 1);
        asio::co_spawn(exec, options.resolver ? options.resolver(host, port) : system_resolve(host, port),
                       [channel](std::exception_ptr failure, ResolveResult result) {
                           // An exception from the resolver becomes an ordinary error, so the
                           // receiver is still woken.
                           if (failure) result = fail(ErrorKind::network, "resolver failed");
                           channel->try_send(std::error_code{}, std::move(result));
                       });
        auto r = co_await (channel->async_receive(kTuple) || clock.wait_until(deadline));
        if (r.index() == 1) co_return fail(ErrorKind::timeout, kTimeout);
        auto resolved = std::get<1>(std::get<0>(std::move(r)));
        if (!resolved) co_return std::unexpected(resolved.error());
        endpoints = std::move(*resolved);
    }
    if (endpoints.empty()) co_return fail(ErrorKind::network, "could not resolve to any address");

    std::string last_error;
    for (const auto& endpoint : endpoints) {
        asio::ip::tcp::socket socket(exec);
        auto [ec] = co_await within(clock, deadline, socket.async_connect(endpoint, kTuple));
        // Once the shared deadline has passed, there is no time left for further addresses.
        if (ec == std::errc::timed_out) co_return fail(ErrorKind::timeout, kTimeout);
        if (!ec) {
            std::error_code ignored;
            // Small writes go out without waiting to be merged; the connection works without the
            // option, so its failure is ignored.
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            NetStream stream(std::move(socket), options.clock);
            // The stream is still unencrypted here and stays so until it is passed to
            // tls_handshake.
            if (security == TransportSecurity::starttls) co_return stream;
            co_return co_await tls_handshake(std::move(stream), host, options);
        }
        last_error = ec.message();
    }
    // Only the last address's error is reported.
    co_return fail(ErrorKind::network, std::move(last_error));
}

}  // namespace vn::bridge
