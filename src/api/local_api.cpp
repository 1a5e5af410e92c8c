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
#include "gate/gate.h"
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
                                      std::optional<std::uint64_t> expected_generation, bool session_change) {
    if (private_account) {
        auto answer = co_await roads.private_account(request, state, *private_account);
        if (!answer) co_return std::unexpected(answer.error().text);
        co_return std::move(*answer);
    }
    auto answer = co_await roads.forward(state->gate, expected_generation, request.method, request.path_and_query,
                                         request.headers, request.body, session_change);
    if (!answer) {
        const Error& error = answer.error();
        if (error.code == "session_changed") co_return std::unexpected(std::string(error.code));
        state->online = false;
        co_return std::unexpected(error.text());
    }
    if (answer->status == 502 || answer->status == 503 || answer->status == 504) {
        state->online = false;
        co_return std::unexpected("status " + std::to_string(answer->status));
    }
    state->online = true;
    co_return std::move(*answer);
}

asio::awaitable<ApiResponse> route(ApiRequest request, const LocalRoads& roads) {
    std::shared_ptr<State> state = request.state;
    // Before start-up has handed the shell a State there is nothing to route to.
    if (!state) co_return json_response_text(404, R"({"error":"not_found"})");
    const std::string& method = request.method;
    const std::string& path = request.path;

    // Desktop commands.
    if (path.size() >= 5 && path.starts_with("/app/"))
        co_return co_await handle_app_command(std::move(request));

    gate::Gate& gate = *state->gate;
    store::OfflineStore& store = *state->store;

    // 2, 3. Refused locally.
    if (!gate.configured) co_return json_response_text(401, R"({"error":"no_server"})");
    if (path == kBootstrap && state->revoked) co_return device_revoked_response(*state);

    // Classification; the body is read once, here, and every later step takes the request's reading.
    const bool post = method == "POST";
    // "/api/jmap" is read whatever the method: a body naming a private account must never reach the server.
    const std::optional<json>& body_json =
        path == "/api/jmap" || (post && path == "/api/workspace") ? request.json_body().value : kUnread;
    const auto private_account = private_account_of_request(request.path_and_query, body_json);
    if (refused_jmap_request(request, !private_account)) co_return bad_request_response();
    bool cacheable = method == "GET";
    if (post && path == "/api/workspace") cacheable = body_json && store::is_cacheable_workspace_op(*body_json);
    if (post && path == "/api/jmap") cacheable = body_json && store::jmap_calls_all_reads(*body_json);
    // The cache key is needed only by answers the cache keeps or gives (the bootstrap's among them).
    const std::string hash = cacheable || path == kBootstrap
                                 ? store::cache_request_hash(method, request.path_and_query, request.body)
                                 : std::string();
    const bool session_change = post && (path == kSwitch || path == kLogout);
    SessionChangeMark mark(*state, session_change);
    const std::uint64_t start_generation = gate.generation.load();
    const std::string start_server = gate::current_server_text(gate);

    // Another session change is under way.
    if (!session_change && state->session_changes_in_flight.load() != 0) co_return session_changed();

    // The account the request starts under.
    const std::string start_account = store::active_account_key(store);

    // The road.
    RoadResult result;
    if (cacheable && !private_account && gate::server_in_backoff(gate)) {
        state->online = false;
        result = std::unexpected(std::string("unreachable"));
    } else {
        std::optional<std::uint64_t> expected;
        if (!session_change) expected = start_generation;
        result = co_await take_road(state, roads, private_account, request, expected, session_change);
    }

    // The server itself changed meanwhile.
    if (gate::current_server_text(gate) != start_server) co_return session_changed();

    // The session changed meanwhile: an answer already on its way is delivered, but nothing of the
    // new session's bookkeeping is touched beyond what belongs to the old account. Nor is it kept: after a
    // sign-out its row would outlive the wipe, under the account just signed out.
    if (gate.generation.load() != start_generation && !session_change) {
        if (!result || path == kBootstrap) co_return session_changed();
        ApiResponse& answer = *result;
        if (post && path == kSessionAccounts && answer.status < 400)
            if (auto user = text_member(request.json_body().value, "user"))
                if (auto removed = store::remove_account_data(store, store::account_key(start_server, *user)); !removed) co_return wipe_failed_response(removed.error());
        co_return without_content_length(std::move(answer));
    }

    // No answer.
    if (!result) {
        // A sign-out that met another session change was never answered nor shown the server unreachable:
        // nothing is wiped on its account.
        if (post && path == kLogout && result.error() == "session_changed") co_return session_changed();
        if (post && path == kLogout) co_return co_await finish_sign_out(state);
        ApiResponse offline = co_await answer_offline(state, start_account, method, path, hash, cacheable,
                                                      request.headers, request.body, result.error());
        co_return without_content_length(add_private_accounts(*state, path, std::move(offline)));
    }
    ApiResponse answer = std::move(*result);

    // b. 401: a revoked binding shows on the bootstrap; after any other 401 a probe asks the bootstrap.
    if (answer.status == 401) {
        if (path == kBootstrap) {
            if (mentions_device_revoked(answer.body)) {
                if (!co_await mark_device_revoked(state, start_generation)) co_return wipe_failed_response();
                co_return device_revoked_response(*state);
            }
        } else if (path.starts_with("/api/") && device_bound(gate, store)) {
            auto probe = co_await roads.forward(state->gate, start_generation, "GET", std::string(kBootstrap), {}, {},
                                                false);
            if (probe && probe->status == 401 && mentions_device_revoked(probe->body))
                if (!co_await mark_device_revoked(state, start_generation)) co_return wipe_failed_response();
        }
    }

    // c. The bootstrap names the signed-in user: that account becomes the active one.
    std::optional<std::string> bootstrap_user;
    if (path == kBootstrap && answer.status == 200) bootstrap_user = body_text_member(answer.body, "user");
    // The write waits in the store's queue: it lands only while the session and the account are still
    // those it was answered for (asked under the store's lock), so a sign-out meanwhile keeps nothing.
    auto still_current = [&](std::string account) -> std::function<bool()> {
        return [gate = state->gate, store = state->store.get(), start_generation, account = std::move(account)] {
            return gate->generation.load() == start_generation && store::active_account_key(*store) == account;
        };
    };
    if (bootstrap_user) {
        std::string account = remember_account(*state, start_server, *bootstrap_user);
        activate_account(*state, account, start_generation);
        if (keep_answer(state->store, account, hash, answer, still_current(account)))
            co_await relieve_cache_writes(state->store);
    } else if (cacheable && answer.status == 200) {
        if (keep_answer(state->store, start_account, hash, answer, still_current(start_account)))
            co_await relieve_cache_writes(state->store);
    }

    // d. Only the server's answers: a private account's batch must never become a template sent to the server.
    if (path == "/api/jmap" && answer.status == 200 && !private_account)
        inspect_jmap_for_prefetch(state, request.body, body_json, answer.body, request.headers, start_generation,
                                  start_account);

    // e. Another account of the session became the current one.
    if (post && path == kSwitch && answer.status == 200) {
        std::uint64_t generation = gate::next_session_generation(gate);
        std::string account;
        if (auto user = text_member(request.json_body().value, "user"); user && !user->empty())
            account = remember_account(*state, start_server, *user);
        activate_account(*state, account, generation);
    }

    // f. The server signed the account out.
    if (post && path == kLogout && answer.status <= 399) {
        std::uint64_t generation = gate::next_session_generation(gate);
        // As with the wipe below: the server's "done" does not stand while the account's data is still here.
        if (auto next = body_text_member(answer.body, "next")) {
            auto removed = store::remove_account_data(store, start_account);
            std::string account = remember_account(*state, start_server, *next);
            activate_account(*state, account, generation);
            if (!removed) co_return wipe_failed_response(removed.error());
        } else if (has_other_session(*state)) {
            auto removed = store::remove_account_data(store, start_account);
            auto user = co_await switch_to_dormant_session(state);
            if (!removed) co_return wipe_failed_response(removed.error());
            answer = json_response(200, json{{"next", user.value_or("")}, {"ok", true}});
        } else {
            auto wiped = store::wipe_local_data(store);
            activate_account(*state, "", gate.generation.load());
            get_desktop_hooks(*state)->clear_all_browsing_data();
            // The server's "done" does not stand while the account's data is still on the device.
            if (!wiped) co_return wipe_failed_response(wiped.error());
            if (!gate::policy_server_url(state->policies)) state->show_start_after_sign_out = true;
        }
    }

    // g.
    if (post && (path == kLogout || path == kSwitch) && answer.status <= 399)
        co_await bridge::prune_private_sessions(state);

    // h. One further account of the session was signed out.
    if (post && path == kSessionAccounts && answer.status <= 399)
        if (auto user = text_member(request.json_body().value, "user"))
            if (auto removed = store::remove_account_data(store, store::account_key(start_server, *user)); !removed) co_return wipe_failed_response(removed.error());

    // i. The server refused the sign-out: it happens locally all the same.
    if (post && path == kLogout && answer.status >= 400) co_return co_await finish_sign_out(state);

    // j.
    co_return without_content_length(add_private_accounts(*state, path, std::move(answer)));
}

}  // namespace

std::shared_ptr<State> managed_state(platform::Shell& shell) { return shell.state<State>(); }

asio::awaitable<ApiResponse> handle_local_request(ApiRequest request) {
    co_return co_await route(std::move(request), default_local_roads());
}

asio::awaitable<ApiResponse> handle_local_request(ApiRequest request, LocalRoads roads) {
    co_return co_await route(std::move(request), roads);
}

namespace {

asio::awaitable<RoadResult> send_internal(std::shared_ptr<State> state, std::optional<std::uint64_t> expected_generation,
                                          std::string method, std::string path_and_query, HeaderPairs headers,
                                          Bytes body, const LocalRoads& roads) {
    ApiRequest request;
    request.path = path_and_query.substr(0, path_and_query.find('?'));
    request.method = std::move(method);
    request.path_and_query = std::move(path_and_query);
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.state = state;
    const bool jmap = request.path == "/api/jmap";
    auto private_account = private_account_of_request(request.path_and_query, jmap ? request.json_body().value : kUnread);
    if (refused_jmap_request(request, !private_account)) co_return bad_request_response();
    // The program's own sign-out and switch, sent without a generation, are session changes.
    bool session_change = !expected_generation && request.method == "POST" &&
                          (request.path == kLogout || request.path == kSwitch);
    co_return co_await take_road(state, roads, private_account, request, expected_generation, session_change);
}

}  // namespace

asio::awaitable<RoadResult> send_internal_request(std::shared_ptr<State> state,
                                                  std::optional<std::uint64_t> expected_generation, std::string method,
                                                  std::string path_and_query, HeaderPairs headers, Bytes body,
                                                  LocalRoads roads) {
    co_return co_await send_internal(std::move(state), expected_generation, std::move(method), std::move(path_and_query),
                                     std::move(headers), std::move(body), roads);
}

asio::awaitable<RoadResult> send_internal_request(std::shared_ptr<State> state,
                                                  std::optional<std::uint64_t> expected_generation, std::string method,
                                                  std::string path_and_query, HeaderPairs headers, Bytes body) {
    co_return co_await send_internal(std::move(state), expected_generation, std::move(method), std::move(path_and_query),
                                     std::move(headers), std::move(body), default_local_roads());
}

}  // namespace vn
