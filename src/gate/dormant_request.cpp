#include "gate/dormant_request.h"

#include <utility>

#include "gate/cookie_jar.h"
#include "gate/dpop.h"
#include "gate/forward.h"
#include "gate/client_settings.h"
#include "gate/http_client.h"
#include "gate/server_clock.h"
#include "gate/sessions.h"
#include "platform/clock.h"

namespace vn::gate {

namespace {

// The dormant jar's cookie text, read under "Sitzung" then "Ruhend"; none when the server is current or
// does not rest.
std::optional<std::string> dormant_cookie_text(Gate& gate, const std::string& server) {
    auto jar = gate.cookies.lock();
    auto dormant = gate.dormant.lock();
    if (current_server_text(gate) == server) return std::nullopt;
    auto it = dormant->find(server);
    if (it == dormant->end()) return std::nullopt;
    return cookie_header(it->second);
}

std::int64_t probe_offset(const HeaderPairs& headers, std::int64_t now) {
    auto date = header_value(headers, "date");
    if (!date || !header_value_text(*date)) return 0;
    return server_clock_offset(*date, now).value_or(0);
}

}  // namespace

asio::awaitable<Result<DormantAnswer>> request_with_session(DormantRequest r) {
    Gate& gate = *r.gate;
    const std::string server = r.server.href();
    auto cookies = dormant_cookie_text(gate, server);
    if (!cookies) co_return fail_coded(ErrorKind::unsupported, dormant_error::not_dormant);

    std::shared_ptr<HttpClient> client = gate.client_factory ? gate.client_factory(server) : build_http_client(server);
    auto target = Url::parse(r.path, &r.server);
    if (!target) co_return std::unexpected(target.error());
    // A path such as "//other.example/" would carry this session to another host.
    if (target->origin() != r.server.origin()) co_return fail_coded(ErrorKind::refused, forward_error::foreign_target, target->href());
    if (!is_http_method(r.method)) co_return fail_coded(ErrorKind::invalid, forward_error::invalid_method);

    HttpRequest request;
    request.method = r.method;
    request.url = target->href();
    if (r.key) {
        HttpRequest probe;
        probe.method = "HEAD";
        probe.url = server;
        auto head = co_await client->send(std::move(probe));
        if (!head) co_return std::unexpected(head.error());
        // This request's own clock offset; the gateway's stays as it is.
        const std::int64_t now = platform::unix_now(*gate.env.clock);
        std::uint64_t iat = dpop_issue_time(now, probe_offset(head->headers, now));
        request.headers.push_back({"DPoP", dpop_proof(*r.key, r.method, request.url, iat)});
        // The probe awaited: the jar is read again, so a server that became current meanwhile is not
        // sent a jar its current session may have moved on from.
        cookies = dormant_cookie_text(gate, server);
        if (!cookies) co_return fail_coded(ErrorKind::unsupported, dormant_error::not_dormant);
    }
    request.headers.push_back({"Cookie", *cookies});
    request.headers.push_back({"X-Varnelo-Client", kClientHeader});
    request.headers.push_back({"Origin", r.server.origin()});
    for (auto& [name, value] : allowed_request_headers(r.headers)) request.headers.push_back({name, value});
    request.body = std::move(r.body);

    auto answer = co_await client->send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error());
    {
        auto jar = gate.cookies.lock();
        bool changed = false;
        {
            auto dormant = gate.dormant.lock();
            auto it = dormant->find(server);
            // Gone (dropped, or the server became current): the cookies go nowhere.
            if (it != dormant->end() && current_server_text(gate) != server)
                changed = apply_set_cookies(it->second, header_values(answer->headers, "set-cookie"));
        }
        if (changed) save_session_or_log(gate, *jar);
    }
    co_return DormantAnswer{answer->status, std::move(answer->body)};
}

}  // namespace vn::gate
