#include "api/local_api.h"

#include <algorithm>
#include <utility>

#include "api/account_state.h"
#include "api/commands.h"
#include "api/events.h"
#include "api/offline_answers.h"
#include "api/prefetch.h"
#include "api/router.h"
#include "api/session_change_mark.h"
#include "api/sign_out.h"
#include "bridge/private_accounts.h"
#include "common/ascii.h"
#include "gate/forward.h"
#include "gate/gate.h"
#include "gate/http_client.h"
#include "gate/policy_server.h"
#include "platform/shell.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/response_cache.h"
#include "store/settings.h"
#include "store/wipe.h"

namespace vn {

namespace {

constexpr std::string_view kBootstrap = "/api/app/bootstrap";
constexpr std::string_view kLogout = "/api/logout";
constexpr std::string_view kSwitch = "/api/session/switch";
constexpr std::string_view kSessionAccounts = "/api/session/accounts";

ApiResponse session_changed() { return json_response_text(409, R"({"error":"session_changed"})"); }

bool mentions_device_revoked(const Bytes& body) {
    constexpr std::string_view needle = "device_revoked";
    if (body.size() < needle.size()) return false;
    return std::search(body.begin(), body.end(), needle.begin(), needle.end()) != body.end();
}

// The body of a request whose road does not depend on it.
const std::optional<json> kUnread;

// The text member of a JSON body; a body that is not JSON or lacks the member gives none.
std::optional<std::string> text_member(const std::optional<json>& body, std::string_view name) {
    if (!body) return std::nullopt;
    return json_string(*body, name);
}

std::optional<std::string> body_text_member(ByteView body, std::string_view name) {
    return text_member(parse_json(body), name);
}

// The server's length belongs to the body it sent; the body may be rewritten here, and the web view
// counts it itself.
ApiResponse without_content_length(ApiResponse answer) {
    std::erase_if(answer.headers, [](const auto& h) { return ascii_iequals(h.first, "content-length"); });
    return answer;
}

// A binding of this installation to the current server is recorded.
bool device_bound(gate::Gate& gate, store::OfflineStore& store) {
    return store::get_setting(store, gate::server_setting_key(gate, "device_bound")).has_value();
}

// Steps shared by the router and the program's own requests: the bridge for a private account, else
// the server; the online flag follows what the server did.
asio::awaitable<RoadResult> take_road(const std::shared_ptr<State>& state, const LocalRoads& roads,
                                      const std::optional<std::string>& private_account, const ApiRequest& request,
                                      std::optional<std::uint64_t> expected_generation, bool session_change,
                                      std::optional<std::size_t> max_answer_bytes = std::nullopt) {
    if (private_account) {
        auto answer = co_await roads.private_account(request, state, *private_account);
        if (!answer) co_return std::unexpected(bridge::as_error(answer.error()));
        // The private bridge bounds its own messages; an answer above the caller's bound is refused all the same.
        if (max_answer_bytes && answer->body.size() > *max_answer_bytes)
            co_return fail_coded(ErrorKind::invalid, gate::http_error::too_large, "the answer passes the limit");
        co_return std::move(*answer);
    }
    auto answer = co_await roads.forward(state->gate, expected_generation, request.method, request.path_and_query,
                                         request.headers, request.body, session_change, max_answer_bytes);
    if (!answer) {
        const Error& error = answer.error();
        if (error.code == gate::forward_error::session_changed)
            co_return fail_coded(ErrorKind::conflict, gate::forward_error::session_changed);
        // The server answered; only the answer passed the caller's bound.
        if (max_answer_bytes && error.code == gate::http_error::too_large) {
            state->online = true;
            co_return std::unexpected(error);
        }
        state->online = false;
        co_return std::unexpected(error);
    }
    if (answer->status == 502 || answer->status == 503 || answer->status == 504) {
        state->online = false;
        co_return fail_coded(ErrorKind::network, "status " + std::to_string(answer->status));
    }
    state->online = true;
    co_return std::move(*answer);
}

// What the router settles about a request before it takes its road. The body is read once, here, and
// every later phase takes the request's reading.
struct Routing {
    bool post = false;
    // A "/api/jmap" body is read without a tree; the other bodies that decide as one (json_body).
    std::optional<JmapBatch> batch;
    const std::optional<json>* body_json = &kUnread;
    std::optional<std::string> private_account;
    bool cacheable = false;
    bool keyed = false;  // the cache keeps or gives its answer (the bootstrap's among them)
    bool session_change = false;
    // The cache key, made when a road first needs it: most answers are never kept nor looked up.
    const std::string& cache_key(const ApiRequest& request) const {
        if (keyed && !hash) hash = store::cache_request_hash(request.method, request.path_and_query, request.body);
        return hash ? *hash : kNoKey;
    }

private:
    static inline const std::string kNoKey;
    mutable std::optional<std::string> hash;
};

// The road a request may take; none for one that is refused (its answer then).
std::expected<Routing, ApiResponse> classify_request(const ApiRequest& request) {
    const std::string& method = request.method;
    const std::string& path = request.path;
    Routing r;
    r.post = method == "POST";
    // "/api/jmap" is read whatever the method: a body naming a private account must never reach the server.
    if (is_jmap_request(request)) r.batch = read_jmap_batch(request.body);
    else if (body_decides(request)) r.body_json = &request.json_body().value;
    const std::optional<json>& body_json = *r.body_json;
    const JmapBatch* batch = r.batch ? &*r.batch : nullptr;
    r.private_account = batch ? private_account_of_request(request.path_and_query, batch)
                              : private_account_of_request(request.path_and_query, body_json);
    if (auto refusal = refused_request(request, batch, !r.private_account)) return std::unexpected(std::move(*refusal));
    r.cacheable = method == "GET";
    if (r.post && path == "/api/workspace") r.cacheable = body_json && store::is_cacheable_workspace_op(*body_json);
    if (r.post && path == "/api/jmap") r.cacheable = batch && batch->readable && batch->all_reads;
    r.keyed = r.cacheable || path == kBootstrap;
    r.session_change = r.post && (path == kSwitch || path == kLogout);
    return r;
}

// Where the router stood when the request set out: what changed by the time the answer came decides
// what of it may still be kept.
struct RouteStart {
    std::uint64_t generation = 0;
    std::string server;
    std::string account;
};

// A cacheable read while the server backs off is answered offline at once, without asking it.
asio::awaitable<RoadResult> route_road(const std::shared_ptr<State>& state, const LocalRoads& roads,
                                       const ApiRequest& request, const Routing& r, std::uint64_t start_generation) {
    if (r.cacheable && !r.private_account && gate::server_in_backoff(*state->gate)) {
        state->online = false;
        co_return fail_coded(ErrorKind::network, "unreachable");
    }
    std::optional<std::uint64_t> expected;
    if (!r.session_change) expected = start_generation;
    co_return co_await take_road(state, roads, r.private_account, request, expected, r.session_change);
}

// The session changed while the request was out: an answer already on its way is delivered, but nothing
// of the new session's bookkeeping is touched beyond what belongs to the old account. Nor is it kept:
// after a sign-out its row would outlive the wipe, under the account just signed out.
ApiResponse answer_after_session_change(State& state, const ApiRequest& request, const Routing& r,
                                        const RouteStart& start, RoadResult result) {
    if (!result || request.path == kBootstrap) return session_changed();
    ApiResponse& answer = *result;
    if (r.post && request.path == kSessionAccounts && answer.status < 400)
        if (auto user = text_member(request.json_body().value, "user"))
            if (auto removed = store::remove_account_data(*state.store, store::account_key(start.server, *user)); !removed)
                return wipe_failed_response(removed.error());
    return without_content_length(std::move(answer));
}

// The server gave no answer: a sign-out happens locally, anything else is answered from the store.
asio::awaitable<ApiResponse> answer_without_server(const std::shared_ptr<State>& state, const ApiRequest& request,
                                                   const Routing& r, const RouteStart& start, const Error& failure) {
    const std::string& path = request.path;
    // A sign-out that met another session change was never answered nor shown the server unreachable:
    // nothing is wiped on its account.
    if (r.post && path == kLogout && failure.code == gate::forward_error::session_changed) co_return session_changed();
    if (r.post && path == kLogout) co_return co_await finish_sign_out(state);
    ApiResponse offline = co_await answer_offline(state, start.account, request.method, path, r.cache_key(request),
                                                  r.cacheable, request.headers, request.body, failure.text());
    co_return without_content_length(add_private_accounts(*state, path, std::move(offline)));
}

// A revoked binding shows on the bootstrap; after any other 401 a probe asks the bootstrap. Gives the
// answer that ends the request, if the binding was found revoked there.
asio::awaitable<std::optional<ApiResponse>> check_revoked_binding(const std::shared_ptr<State>& state,
                                                                  const LocalRoads& roads, const std::string& path,
                                                                  const ApiResponse& answer,
                                                                  std::uint64_t start_generation) {
    if (path == kBootstrap) {
        if (!mentions_device_revoked(answer.body)) co_return std::nullopt;
        if (!co_await mark_device_revoked(state, start_generation)) co_return wipe_failed_response();
        co_return device_revoked_response(*state);
    }
    if (path.starts_with("/api/") && device_bound(*state->gate, *state->store)) {
        auto probe = co_await roads.forward(state->gate, start_generation, "GET", std::string(kBootstrap), {}, {}, false,
                                            std::nullopt);
        if (probe && probe->status == 401 && mentions_device_revoked(probe->body))
            if (!co_await mark_device_revoked(state, start_generation)) co_return wipe_failed_response();
    }
    co_return std::nullopt;
}

// The bootstrap names the signed-in user: that account becomes the active one, and the answer is kept
// under it; any other cacheable answer is kept under the account the request started under.
asio::awaitable<void> keep_server_answer(const std::shared_ptr<State>& state, const ApiRequest& request, const Routing& r,
                                         const RouteStart& start, const ApiResponse& answer) {
    const std::string& path = request.path;
    std::optional<std::string> bootstrap_user;
    if (path == kBootstrap && answer.status == 200) bootstrap_user = body_text_member(answer.body, "user");
    // The write waits in the store's queue: it lands only while the session and the account are still
    // those it was answered for (asked under the store's lock), so a sign-out meanwhile keeps nothing.
    auto still_current = [&](std::string account) -> std::function<bool()> {
        return [gate = state->gate, store = state->store.get(), start_generation = start.generation,
                account = std::move(account)] {
            return gate->generation.load() == start_generation && store::active_account_key(*store) == account;
        };
    };
    if (bootstrap_user) {
        std::string account = remember_account(*state, start.server, *bootstrap_user);
        activate_account(*state, account, start.generation);
        if (keep_answer(state->store, account, r.cache_key(request), answer, still_current(account)))
            co_await relieve_cache_writes(state->store);
    } else if (r.cacheable && answer.status == 200) {
        if (keep_answer(state->store, start.account, r.cache_key(request), answer, still_current(start.account)))
            co_await relieve_cache_writes(state->store);
    }
}

// Another account of the session became the current one.
void follow_account_switch(State& state, const ApiRequest& request, const RouteStart& start) {
    std::uint64_t generation = gate::next_session_generation(*state.gate);
    std::string account;
    if (auto user = text_member(request.json_body().value, "user"); user && !user->empty())
        account = remember_account(state, start.server, *user);
    activate_account(state, account, generation);
}

// The server signed the account out: the next account of the session, a dormant session or none takes
// its place. The server's "done" does not stand while the account's data is still here: the failure then.
asio::awaitable<Status> follow_sign_out(const std::shared_ptr<State>& state, const RouteStart& start, ApiResponse& answer) {
    gate::Gate& gate = *state->gate;
    store::OfflineStore& store = *state->store;
    std::uint64_t generation = gate::next_session_generation(gate);
    if (auto next = body_text_member(answer.body, "next")) {
        auto removed = store::remove_account_data(store, start.account);
        std::string account = remember_account(*state, start.server, *next);
        activate_account(*state, account, generation);
        co_return removed;
    }
    if (has_other_session(*state)) {
        auto removed = store::remove_account_data(store, start.account);
        auto user = co_await switch_to_dormant_session(state);
        if (!removed) co_return removed;
        answer = json_response(200, json{{"next", user.value_or("")}, {"ok", true}});
        co_return ok();
    }
    auto wiped = store::wipe_local_data(store);
    activate_account(*state, "", gate.generation.load());
    get_desktop_hooks(*state)->clear_all_browsing_data();
    if (!wiped) co_return wiped;
    if (!gate::policy_server_url(state->policies)) state->show_start_after_sign_out = true;
    co_return ok();
}

// What an answer of the server changes here before it goes back to the page.
asio::awaitable<ApiResponse> follow_server_answer(const std::shared_ptr<State>& state, const LocalRoads& roads,
                                                  const ApiRequest& request, const Routing& r,
                                                  const RouteStart& start, ApiResponse answer) {
    const std::string& path = request.path;
    const bool post = r.post;
    if (answer.status == 401)
        if (auto ended = co_await check_revoked_binding(state, roads, path, answer, start.generation))
            co_return std::move(*ended);

    co_await keep_server_answer(state, request, r, start, answer);

    // Only the server's answers: a private account's batch must never become a template sent to the server.
    if (path == "/api/jmap" && answer.status == 200 && !r.private_account)
        inspect_jmap_for_prefetch(state, request.body, r.batch ? *r.batch : JmapBatch{}, answer.body, request.headers,
                                  start.generation, start.account);

    if (post && path == kSwitch && answer.status == 200) follow_account_switch(*state, request, start);
    if (post && path == kLogout && answer.status <= 399)
        if (auto signed_out = co_await follow_sign_out(state, start, answer); !signed_out)
            co_return wipe_failed_response(signed_out.error());
    // A private account's session belongs to the account it was opened under.
    if (post && (path == kLogout || path == kSwitch) && answer.status <= 399)
        co_await bridge::prune_private_sessions(state);

    // One further account of the session was signed out.
    if (post && path == kSessionAccounts && answer.status <= 399)
        if (auto user = text_member(request.json_body().value, "user"))
            if (auto removed = store::remove_account_data(*state->store, store::account_key(start.server, *user)); !removed)
                co_return wipe_failed_response(removed.error());

    // The server refused the sign-out: it happens locally all the same.
    if (post && path == kLogout && answer.status >= 400) co_return co_await finish_sign_out(state);

    co_return without_content_length(add_private_accounts(*state, path, std::move(answer)));
}

asio::awaitable<ApiResponse> route(ApiRequest request, const LocalRoads& roads) {
    std::shared_ptr<State> state = request.state;
    // Before start-up has handed the shell a State there is nothing to route to.
    if (!state) co_return json_response_text(404, R"({"error":"not_found"})");
    const std::string& path = request.path;
    if (request.body.size() > max_body_of(path)) co_return too_large_response();

    if (path.size() >= 5 && path.starts_with("/app/"))
        co_return co_await handle_app_command(std::move(request));

    gate::Gate& gate = *state->gate;
    // Refused here, before any road: no server chosen, or the bootstrap of a device already revoked.
    if (!gate.configured) co_return json_response_text(401, R"({"error":"no_server"})");
    if (path == kBootstrap && state->revoked) co_return device_revoked_response(*state);

    auto routing = classify_request(request);
    if (!routing) co_return std::move(routing.error());
    const Routing& r = *routing;
    SessionChangeMark mark(*state, r.session_change);
    RouteStart start;
    start.generation = gate.generation.load();
    start.server = gate::current_server_text(gate);
    // Another session change is under way.
    if (!r.session_change && state->session_changes_in_flight.load() != 0) co_return session_changed();
    start.account = store::active_account_key(*state->store);

    RoadResult result = co_await route_road(state, roads, request, r, start.generation);

    // The server itself changed meanwhile.
    if (gate::current_server_text(gate) != start.server) co_return session_changed();
    if (gate.generation.load() != start.generation && !r.session_change)
        co_return answer_after_session_change(*state, request, r, start, std::move(result));
    if (!result) co_return co_await answer_without_server(state, request, r, start, result.error());
    co_return co_await follow_server_answer(state, roads, request, r, start, std::move(*result));
}

}  // namespace

std::shared_ptr<State> managed_state(platform::Shell& shell) { return shell.state<State>(); }

// The program's roads live as long as the program: the request goes straight to the router, without a
// frame of its own on the way.
asio::awaitable<ApiResponse> handle_local_request(ApiRequest request) {
    return route(std::move(request), default_local_roads());
}

asio::awaitable<ApiResponse> handle_local_request(ApiRequest request, LocalRoads roads) {
    co_return co_await route(std::move(request), roads);
}

namespace {

asio::awaitable<RoadResult> send_internal(std::shared_ptr<State> state, std::optional<std::uint64_t> expected_generation,
                                          std::string method, std::string path_and_query, HeaderPairs headers,
                                          Bytes body, const LocalRoads& roads,
                                          std::optional<std::size_t> max_answer_bytes) {
    ApiRequest request;
    request.path = path_and_query.substr(0, path_and_query.find('?'));
    request.method = std::move(method);
    request.path_and_query = std::move(path_and_query);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.state = state;
    std::optional<JmapBatch> batch;
    if (is_jmap_request(request)) batch = read_jmap_batch(request.body);
    auto private_account = batch ? private_account_of_request(request.path_and_query, &*batch)
                                 : private_account_of_request(request.path_and_query, kUnread);
    if (auto refusal = refused_request(request, batch ? &*batch : nullptr, !private_account)) co_return std::move(*refusal);
    // The program's own sign-out and switch, sent without a generation, are session changes.
    bool session_change = !expected_generation && request.method == "POST" &&
                          (request.path == kLogout || request.path == kSwitch);
    co_return co_await take_road(state, roads, private_account, request, expected_generation, session_change,
                                 max_answer_bytes);
}

}  // namespace

asio::awaitable<RoadResult> send_internal_request(std::shared_ptr<State> state,
                                                  std::optional<std::uint64_t> expected_generation, std::string method,
                                                  std::string path_and_query, HeaderPairs headers, Bytes body,
                                                  LocalRoads roads, std::optional<std::size_t> max_answer_bytes) {
    co_return co_await send_internal(std::move(state), expected_generation, std::move(method), std::move(path_and_query),
                                     std::move(headers), std::move(body), roads, max_answer_bytes);
}

asio::awaitable<RoadResult> send_internal_request(std::shared_ptr<State> state,
                                                  std::optional<std::uint64_t> expected_generation, std::string method,
                                                  std::string path_and_query, HeaderPairs headers, Bytes body,
                                                  std::optional<std::size_t> max_answer_bytes) {
    co_return co_await send_internal(std::move(state), expected_generation, std::move(method), std::move(path_and_query),
                                     std::move(headers), std::move(body), default_local_roads(), max_answer_bytes);
}

}  // namespace vn
