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
// session: every change of server, client, key or cookies happens under that lock too.
struct SessionSnapshot {
    Url server;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<const DeviceKey> key;
    std::string cookie_text;
};

}  // namespace

Error note_transport_error(Gate& gate, const Error& error) {
    if (is_connect_or_timeout(error)) *gate.unreachable_until.lock() = gate.env.steady->now() + kBackoff;
    return error;
}

bool is_http_method(std::string_view method) { return http_token(method); }

HeaderPairs filter_response_headers(const HeaderPairs& headers) {
    // No "content-length": the body handed on is the decoded one, and the router may rewrite it.
    static constexpr std::array<std::string_view, 6> allowed{"content-type", "content-disposition", "cache-control",
                                                             "etag",         "content-range",       "accept-ranges"};
    HeaderPairs out;
    for (const auto& h : headers) {
        std::string name = ascii_lowered(h.first);
        bool ok = false;
        for (auto a : allowed) ok = ok || name == a;
        if (!ok) continue;
        if (auto value = header_value_text(h.second)) out.emplace_back(std::move(name), std::move(*value));
    }
    return out;
}

HeaderPairs allowed_request_headers(const HeaderPairs& headers) {
    static constexpr std::array<std::string_view, 5> allowed{"content-type", "accept", "accept-language", "range",
                                                             "if-none-match"};
    HeaderPairs out;
    for (const auto& [name, value] : headers) {
        std::string l = ascii_lowered(name);
        for (auto a : allowed)
            if (l == a) {
                out.emplace_back(name, value);
                break;
            }
    }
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
        snap.server = current_server_url(*gate);
        snap.client = gate_client(*gate);
        snap.key = current_device_key(*gate);
        snap.cookie_text = cookie_header(*jar);
    }

    auto target = Url::parse(path_and_query, &snap.server);
    if (!target) co_return std::unexpected(target.error());
    // A path such as "//other.example/x" resolves to another host: it must not take this session along.
    if (target->origin() != snap.server.origin()) co_return fail_coded(ErrorKind::refused, forward_error::foreign_target, target->href());
    if (!is_http_method(method)) co_return fail_coded(ErrorKind::invalid, forward_error::invalid_method);

    HttpRequest request;
    request.method = method;
    request.url = target->href();
    // The key taken with the cookies, not the one in the gateway now: both belong to the same session.
    if (snap.key) {
        std::uint64_t iat = dpop_issue_time(platform::unix_now(*gate->env.clock), gate->clock_offset.load());
        request.headers.push_back({"DPoP", dpop_proof_for_href(*snap.key, method, request.url, iat)});
    }
    request.headers.push_back({"Cookie", snap.cookie_text});
    request.headers.push_back({"X-Varnelo-Client", kClientHeader});
    request.headers.push_back({"Origin", snap.server.origin()});
    for (auto& [name, value] : allowed_request_headers(headers)) request.headers.push_back({name, value});
    request.body = std::move(body);
    request.max_body_bytes = max_answer_bytes;

    auto answer = co_await snap.client->send(std::move(request));
    if (!answer) co_return std::unexpected(note_transport_error(*gate, answer.error()));
    clear_backoff(*gate);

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
    response.headers = filter_response_headers(answer->headers);
    response.body = std::move(answer->body);
    co_return response;
}

}  // namespace vn::gate
