// The HTTP/1.1 client for the user's server and the few other hosts the program asks: libcurl (OpenSSL)
// driven on event loops (curl_multi_socket_action on asio sockets and an asio timer), so that any number
// of requests (and the long push stream) run at once without holding pool threads. A request awaited on
// one of the run time's loops is carried by that loop from start to end and resumes its coroutine there,
// with no hand-over between threads; the run time's loops spread the TLS work of many requests over cores.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "common/bytes.h"
#include "common/header_pairs.h"
#include "common/result.h"
#include "gate/proxy.h"
#include "platform/steady_clock.h"

namespace vn::gate {

inline constexpr const char* kUserAgent = "VarneloMail/" VARNELO_VERSION;

// Every value of the header `name` (ASCII case-insensitive), in the order received.
std::vector<std::string> header_values(const HeaderPairs& headers, std::string_view name);
// The first value of the header `name`, or none.
std::optional<std::string> header_value(const HeaderPairs& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderPairs headers;  // sent in this order; an empty value is sent as an empty header
    Bytes body;           // attached when not empty (a POST without one sends "Content-Length: 0")
    // Limit for the whole exchange, from sending to the end of the body, the redirects the client follows
    // included. none: the client's limit; zero: no limit at all (long streams, which take an idle limit
    // instead).
    std::optional<std::chrono::milliseconds> total_timeout;
    // Fails with "timeout" when the answer stalls: no byte for this long.
    std::optional<std::chrono::seconds> idle_timeout;
    // The most body bytes (decoded) this answer may have; the smaller of this and the client's limit
    // holds. An answer that announces more (Content-Length) or grows past it ends the transfer at once
    // with "too_large", so that no more of it is read or held. Streamed answers take no limit.
    std::optional<std::size_t> max_body_bytes;
};

struct HttpResponse {
    std::uint16_t status = 0;
    // The answer's header lines as received, in order, repeated names kept (several "set-cookie").
    // The body below is decoded, so "content-length" and "content-encoding" here describe the bytes on
    // the wire, not `body`: whoever passes headers on must drop them (or send the length of `body`).
    HeaderPairs headers;
    Bytes body;
    std::string url;  // the URL that gave this answer (differs from the request's after a followed redirect)
};

// Codes of a failed exchange (Error::code); the message holds the detail.
namespace http_error {
inline constexpr const char* connect = "connect";          // name resolution, TCP connect or the proxy failed
inline constexpr const char* timeout = "timeout";          // the connect, total or idle limit ran out
inline constexpr const char* tls = "tls";                  // handshake or certificate check failed
inline constexpr const char* transport = "transport";      // sending or reading failed after connecting
inline constexpr const char* bad_request = "bad_request";  // the URL, method or a header cannot be sent
inline constexpr const char* too_large = "too_large";      // the answer body exceeds the request's or client's limit
inline constexpr const char* cancelled = "cancelled";      // the caller stopped the transfer, or the client ended
}  // namespace http_error

// Connection failures and time-outs: the failures that hold an unreachable server back.
bool is_connect_or_timeout(const Error& e);

// Which redirects the client follows itself; others come back as the 3xx answer they are.
struct RedirectPolicy {
    unsigned max_follow = 0;  // 0: none
    bool https_only = true;   // follow only to https targets
};

struct HttpClientSettings {
    std::string user_agent = kUserAgent;
    std::chrono::milliseconds connect_timeout{0};  // zero: curl's default
    std::chrono::milliseconds total_timeout{0};    // per request unless the request says otherwise; zero: none
    // The time the connect, total and idle limits run on; none: the system's steady clock.
    std::shared_ptr<const platform::SteadyClock> clock;
    RedirectPolicy redirects;
    ProxyRouting proxy;
    // Trust roots. none: OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    std::size_t max_body_bytes = std::size_t(1) << 30;
    // An answer whose body passes the limit (or announces more) comes back with its status and headers and an empty body
    // instead of failing with too_large.
    bool empty_body_when_too_large = false;
    // curl's CONNECT_TO entries ("host:port:connect-host:connect-port"): the name stays in the request and
    // the certificate check, the connection goes elsewhere. Only the test build's host mapping sets them.
    std::vector<std::string> connect_to;
    // The client's own loops (each a thread with its own connections) for callers on none of the run
    // time's loops: blocking calls and coroutines on other executors. Made on first need. One request at a
    // time always takes the first, so sequential requests share a connection; requests at once spread
    // over the least busy.
    unsigned transfer_threads = 1;
};

// Called for a streamed answer. All run on the loop that carries the transfer and must not block.
struct StreamHandlers {
    // The answer's head (status, headers); false stops the transfer.
    std::function<bool(const HttpResponse& head)> on_head;
    // One piece of the decoded body as it arrives; false stops the transfer.
    std::function<bool(ByteView chunk)> on_data;
    // Polled at least about once a second while the transfer runs (also before the head); false stops it.
    std::function<bool()> keep_going;
};

class HttpClient {
public:
    // Fails when curl cannot be set up.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientSettings settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientSettings& settings() const { return settings_; }

    // One exchange, the whole body read. Resumes on the awaiting coroutine's executor.
    asio::awaitable<Result<HttpResponse>> send(HttpRequest request);
    // The same, waiting on the calling thread (not a scheduler thread: it would stall the run time).
    Result<HttpResponse> send_blocking(HttpRequest request);

    // One exchange whose body goes to handlers.on_data instead of the result; redirects are not followed.
    // A stop by a handler ends with the error "cancelled".
    asio::awaitable<Result<HttpResponse>> stream(HttpRequest request, StreamHandlers handlers);
    Result<HttpResponse> stream_blocking(HttpRequest request, StreamHandlers handlers);

    // Ends every transfer in hand, and every later one at once, with "cancelled"; returns without waiting.
    // For the program's end, so that requests in flight are answered instead of waited for.
    void close();

    // Connections this client has opened so far (a reused connection is not counted again).
    std::uint64_t connections_opened() const;
    // Transfers a loop has sent on to another loop that had a connection idle (a crossing there and one back).
    std::uint64_t transfers_handed_over() const;

    struct Engine;

private:
    explicit HttpClient(HttpClientSettings settings);
    HttpClientSettings settings_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace vn::gate
