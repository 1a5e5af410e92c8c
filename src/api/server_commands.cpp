/*
 * Answers the commands about the choice of server, each as JSON in a 200 response. Checking and
 * finding first stop with "managed" when a policy names the server, then validate their input, and
 * only then use the network. Finding asks the discovery service, then the domain's autodiscover
 * addresses in turn. Acknowledging a revoked binding works on State alone. install_server_commands
 * ties the functions to their routes and supplies the default probe options.
 */
#include "api/server_commands.h"

#include <utility>

#include "common/ascii.h"
#include "gate/policy_server.h"
#include "gate/server_address.h"
#include "gate/sessions.h"
#include "state/json_answers.h"
#include "state/state.h"

namespace vn {

namespace {

// The candidate an autodiscover answer names, when it is one of ours.
std::optional<Url> autodiscover_candidate(const gate::FetchedDocument& document) {
    if (document.status < 200 || document.status > 299) return std::nullopt;
    std::string type = document.content_type;
    for (char& c : type) c = ascii_lower(c);
    // Searched as a lower-cased substring, so "Application/JSON; charset=utf-8" passes and an XML
    // answer does not.
    if (type.find("json") == std::string::npos) return std::nullopt;
    auto parsed = parse_json(document.body);
    if (!parsed) return std::nullopt;
    auto protocol = json_string(*parsed, "Protocol");
    if (!protocol || !ascii_iequals(*protocol, "varnelomail")) return std::nullopt;
    auto url = json_string(*parsed, "Url");
    if (!url) return std::nullopt;
    // The address named by the remote answer goes through the same normalising as a typed one, and
    // a refusal there means no candidate.
    return gate::normalize_server_address(*url);
}

}  // namespace

json server_info(State& state) {
    Url current = gate::current_server_url(*state.gate);
    return json{{"configured", state.gate->configured.load()},
                {"host", gate::server_host_label(current)},
                {"managed", gate::policy_server_url(state.policies).has_value()},
                {"productLink", true},
                {"server", current.href()}};
}

asio::awaitable<json> check_server_command(std::shared_ptr<State> state, json body, gate::ProbeOptions options) {
    if (gate::policy_server_url(state->policies)) co_return status_only("managed");
    auto url = gate::normalize_server_address(member_text(body, "server").value_or(""));
    if (!url) co_return status_only("invalid");
    auto check = co_await gate::check_server(*url, std::move(options));
    co_return gate::check_result(*url, check);
}

asio::awaitable<json> find_server_command(std::shared_ptr<State> state, json body, gate::ProbeOptions options) {
    if (gate::policy_server_url(state->policies)) co_return status_only("managed");
    auto domain = gate::email_domain(member_text(body, "email").value_or(""));
    if (!domain) co_return status_only("invalid");

    // Stays failed when the domain gives no discovery address or the fetch brings no answer;
    // unless a candidate turns up below, the reason is then "unreachable".
    auto verdict = gate::DiscoveryVerdict::failed;
    if (auto discover = gate::discover_server(*domain)) {
        // The options are copied here and in the loop's fetch because later probes still need
        // them; only the final check_server may move them, as co_return follows it.
        auto answer = co_await gate::fetch_json(*discover, options);
        if (answer) verdict = gate::read_discovery_answer(answer->status, answer->body);
    }
    // The built-in server serves the domain: it is not tested again.
    if (verdict == gate::DiscoveryVerdict::found)
        co_return gate::check_result(gate::default_server_url(), gate::ServerCheck::found);

    // An address that gives no answer, or one that is not ours, leads to the next. The first
    // usable candidate ends the search whatever its check says, so later addresses are not tried
    // after a failed check.
    for (const Url& address : gate::autodiscover_urls(*domain)) {
        auto answer = co_await gate::fetch_json(address, options);
        if (!answer) continue;
        auto candidate = autodiscover_candidate(*answer);
        if (!candidate) continue;
        auto check = co_await gate::check_server(*candidate, std::move(options));
        co_return gate::check_result(*candidate, check);
    }
    // The reason reflects the discovery verdict alone; failures at the autodiscover addresses do
    // not change it.
    const char* reason = verdict == gate::DiscoveryVerdict::throttled ? "throttled"
                         : verdict == gate::DiscoveryVerdict::none    ? "none"
                                                                      : "unreachable";
    co_return json{{"reason", reason}, {"status", "none"}};
}

json revoked_seen_command(State& state) {
    state.revoked = false;
    // The host is taken and the slot emptied in one step, so a second acknowledgement finds none
    // and answers "next": false.
    auto host = state.revoked_host.with([](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
    return json{{"next", host.has_value() && gate::has_session(*state.gate)}, {"ok", true}};
}

// The handlers capture nothing: a coroutine lambda's captures live in the lambda object, not in
// the coroutine frame. What they need arrives by value in `c` and lasts as long as the frame.
void install_server_commands(AppCommandHandlers& h) {
    h.install(AppRoute::server, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return json_response_ok(server_info(*c.state));
    });
    h.install(AppRoute::server_check, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await check_server_command(std::move(c.state), std::move(c.body), gate::default_probe_options());
        co_return json_response_ok(answer);
    });
    h.install(AppRoute::server_find, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await find_server_command(std::move(c.state), std::move(c.body), gate::default_probe_options());
        co_return json_response_ok(answer);
    });
    h.install(AppRoute::revoked_seen, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return json_response_ok(revoked_seen_command(*c.state));
    });
}

}  // namespace vn
