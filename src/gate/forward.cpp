#include "gate/forward.h"

#include <array>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "gate/cookie_jar.h"
#include "gate/dpop.h"
#include "gate/server_clock.h"
#include "gate/sessions.h"
#include "platform/clock.h"

namespace vn::gate {

namespace {

// The server's clock from an answer's "date" header, when it is plain text and reads.
std::optional<std::int64_t> offset_from(const HeaderPairs& headers, const Gate& gate) {
    auto date = header_value(headers, "date");
    if (!date || !header_value_text(*date)) return std::nullopt;
    return server_clock_offset(*date, platform::unix_now(*gate.env.clock));
}

// What one request takes from the gateway, read in one hold of "Sitzung" so that it all belongs to one
// session: every change of server, client, key or cookies happens under that lock too. Only what the
// request sends is taken, not the server's URL itself.
struct SessionSnapshot {
    std::string origin;  // the server's
    Result<std::string> target = std::string();  // the request's URL, or why it has none
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const DeviceKey> key;
    std::string cookie_text;
};

// Characters an absolute path or its query keeps as they are under the URL rules of http and https.
constexpr bool kept_in_target(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '(': case ')': case '*':
    case '+': case ',': case ';': case '=': case ':': case '@': case '/': case '%': case '?':
        return true;
    default:
        return false;
    }
}

// The URL of an absolute path on the server, when the parser would give the server's origin followed by
// the path unchanged: one leading "/", only characters kept as they are, no dot segment (nor an encoded
// dot) in the path, on a server without user info. Such paths are nearly all; others go to the parser.
std::optional<std::string> plain_target(const Url& server, std::string_view path_and_query, const std::string& origin) {
    if (path_and_query.empty() || path_and_query[0] != '/' || path_and_query.starts_with("//")) return std::nullopt;
    if ((server.scheme() != "https" && server.scheme() != "http") || !server.username().empty() ||
        !server.password().empty())
        return std::nullopt;
    for (char c : path_and_query)
        if (!kept_in_target(c)) return std::nullopt;
    const std::string_view path = path_and_query.substr(0, path_and_query.find('?'));
    for (std::size_t at = 1; at < path.size(); ++at) {
        if (path[at] == '.' && path[at - 1] == '/') return std::nullopt;  // a segment that begins with a dot
        if (path[at] == '%' && at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] | 0x20) == 'e')
            return std::nullopt;
    }
    std::string out;
    out.reserve(origin.size() + path_and_query.size());
    out += origin;
    out += path_and_query;
    return out;
}

// The request's URL on the server: none (the error) for a path that leads to another server.
Result<std::string> target_on(const Url& server, std::string_view path_and_query, const std::string& origin) {
    if (auto plain = plain_target(server, path_and_query, origin)) return std::move(*plain);
    auto target = Url::parse(path_and_query, &server);
    if (!target) return std::unexpected(target.error());
    // A path such as "//other.example/x" resolves to another host: it must not take this session along.
    if (target->origin() != origin) return fail_coded(ErrorKind::refused, forward_error::foreign_target, target->href());
    return target->href();
}

}  // namespace

Error note_transport_error(Gate& gate, const Error& error) {
    if (is_connect_or_timeout(error)) *gate.unreachable_until.lock() = gate.env.steady->now() + kBackoff;
    return error;
}

bool is_http_method(std::string_view method) { return http_token(method); }

HeaderPairs filter_response_headers(HeaderPairs headers) {
    // No "content-length": the body handed on is the decoded one, and the router may rewrite it.
    static constexpr std::array<std::string_view, 6> allowed{"content-type", "content-disposition", "cache-control",
                                                             "etag",         "content-range",       "accept-ranges"};
    // Filtered in place: the headers kept are moved to the front, their names lowered where they stand.
    std::size_t kept = 0;
    for (auto& h : headers) {
        bool ok = false;
        for (auto a : allowed) ok = ok || ascii_iequals(h.first, a);
        if (!ok || !http_visible_value(h.second)) continue;
        for (char& c : h.first) c = ascii_lower(c);
        if (&headers[kept] != &h) headers[kept] = std::move(h);
        ++kept;
    }
    headers.erase(headers.begin() + std::ptrdiff_t(kept), headers.end());
    return headers;
}

namespace {
bool allowed_request_header(std::string_view name) {
    static constexpr std::array<std::string_view, 5> allowed{"content-type", "accept", "accept-language", "range",
                                                             "if-none-match"};
    for (auto a : allowed)
        if (ascii_iequals(name, a)) return true;
    return false;
}

// The allowed headers moved from `headers` to the end of `out`, in their order.
void take_allowed_request_headers(HeaderPairs headers, HeaderPairs& out) {
    for (auto& header : headers)
        if (allowed_request_header(header.first)) out.push_back(std::move(header));
}
}  // namespace

HeaderPairs allowed_request_headers(const HeaderPairs& headers) {
    HeaderPairs out;
    for (const auto& header : headers)
        if (allowed_request_header(header.first)) out.push_back(header);
    return out;
}

asio::awaitable<Status> sync_server_clock(std::shared_ptr<Gate> gate) {
    std::uint64_t gen0 = gate->generation.load();
    HttpRequest request;
    request.method = "HEAD";
    request.url = current_server_text(*gate);
    auto client = gate_client(*gate);
    auto answer = co_await client->send(std::move(request));
    if (!answer) {
        if (is_connect_or_timeout(answer.error())) co_return std::unexpected(note_transport_error(*gate, answer.error()));
        co_return ok();
    }
    clear_backoff(*gate);
    // A clock read for a server that is no longer current says nothing about the new one.
    if (auto offset = offset_from(answer->headers, *gate); offset && gate->generation.load() == gen0) {
        gate->clock_offset = *offset;
        gate->clock_synced = true;
    }
    co_return ok();
}

asio::awaitable<Result<ApiResponse>> forward_to_server(std::shared_ptr<Gate> gate,
                                                       std::optional<std::uint64_t> expected_generation,
                                                       std::string method, std::string path_and_query,
                                                       HeaderPairs headers, Bytes body, bool session_change,
                                                       std::optional<std::size_t> max_answer_bytes) {
    if (!gate->clock_synced.load() && current_device_key(*gate)) {
        auto synced = co_await sync_server_clock(gate);
        if (!synced) co_return std::unexpected(synced.error());
    }
    const std::uint64_t gen0 = gate->generation.load();

    SessionSnapshot snap;
    {
        auto jar = gate->cookies.lock();
        std::uint64_t now_gen = gate->generation.load();
        if ((expected_generation && *expected_generation != now_gen) || now_gen != gen0)
            co_return fail_coded(ErrorKind::conflict, forward_error::session_changed);
        {
            auto server = gate->server_url.read();
            snap.origin = server->origin();
            snap.target = target_on(*server, path_and_query, snap.origin);
        }
        snap.client = gate_client(*gate);
        snap.key = current_device_key(*gate);
        snap.cookie_text = cookie_header(*jar);
    }

    if (!snap.target) co_return std::unexpected(snap.target.error());
    if (!is_http_method(method)) co_return fail_coded(ErrorKind::invalid, forward_error::invalid_method);

    HttpRequest request;
    request.url = std::move(*snap.target);
    request.headers.reserve(4 + headers.size());
    // The key taken with the cookies, not the one in the gateway now: both belong to the same session.
    if (snap.key) {
        std::uint64_t iat = dpop_issue_time(platform::unix_now(*gate->env.clock), gate->clock_offset.load());
        request.headers.emplace_back("DPoP", dpop_proof_for_href(*snap.key, method, request.url, iat));
    }
    request.headers.emplace_back("Cookie", std::move(snap.cookie_text));
    request.headers.emplace_back("X-Varnelo-Client", kClientHeader);
    request.headers.emplace_back("Origin", std::move(snap.origin));
    take_allowed_request_headers(std::move(headers), request.headers);
    request.method = std::move(method);
    request.body = std::move(body);
    request.max_body_bytes = max_answer_bytes;

    auto answer = co_await snap.client->send(std::move(request));
    if (!answer) co_return std::unexpected(note_transport_error(*gate, answer.error()));
    clear_backoff(*gate);

    // The offset serves the proofs alone: the answer's date is read while a key signs them, or once one
    // has for this server (so that the offset stays current for a key that comes back).
    if (snap.key || gate->clock_synced.load())
        if (auto offset = offset_from(answer->headers, *gate); offset && gate->generation.load() == gen0)
            gate->clock_offset = *offset;

    {
        auto jar = gate->cookies.lock();
        if (gate->generation.load() == gen0 && apply_set_cookies(*jar, header_values(answer->headers, "set-cookie"))) {
            if (session_change) gate->generation.fetch_add(1);
            save_session_or_log(*gate, *jar);
        }
    }

    ApiResponse response;
    response.status = answer->status;
    response.headers = filter_response_headers(std::move(answer->headers));
    response.body = std::move(answer->body);
    co_return response;
}

}  // namespace vn::gate
