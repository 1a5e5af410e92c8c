#include "api/commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/desktop_commands.h"
#include "api/key_fetch_command.h"
#include "api/local_api.h"
#include "api/outbox.h"
#include "api/server_commands.h"
#include "api/session_commands.h"
#include "bridge/account_commands.h"
#include "common/named_lock.h"
#include "secure/certs/cert_commands.h"
#include "secure/keys/key_commands.h"
#include "secure/open/open_command.h"
#include "secure/open/secure_open.h"
#include "secure/recipients/recipient_certs.h"
#include "secure/send/secure_send.h"
#include "state/json_answers.h"
#include "state/state.h"

namespace vn {

namespace {

// How a route reads its body.
enum class BodyRule : std::uint8_t {
    none,     // not read at all
    members,  // one JSON object (or nothing); the members named are checked for their type
    raw,      // the handler reads the bytes itself
};

enum class Kind : std::uint8_t { text, flag, number, array, object, text_or_null };

struct Member {
    std::string_view name;
    Kind kind;
};

struct Route {
    std::string_view path;
    AppRoute route;
    BodyRule rule;
    std::array<Member, 4> members{};
};

using K = Kind;
using R = BodyRule;
using A = AppRoute;

// The whole table, in one place: path, route, body rule and the members each command reads.
constexpr std::array<Route, kAppRouteCount> kRoutes{{
    {"/app/note", A::note, R::raw},
    {"/app/badge", A::badge, R::members, {{{"count", K::number}}}},
    {"/app/server", A::server, R::none},
    {"/app/status", A::status, R::none},
    {"/app/events", A::events, R::none},
    {"/app/notify", A::notify, R::raw},
    {"/app/settings", A::settings, R::members,
     {{{"autostart", K::flag}, {"background", K::flag}, {"defaultMail", K::flag}, {"channel", K::text}}}},
    {"/app/open-link", A::open_link, R::members, {{{"url", K::text}}}},
    {"/app/server/use", A::server_use, R::members,
     {{{"server", K::text}, {"email", K::text}, {"confirmOutbox", K::flag}}}},
    {"/app/certs/list", A::certs_list, R::none},
    {"/app/smime/open", A::smime_open, R::members,
     {{{"accountId", K::text_or_null}, {"blobId", K::text}, {"from", K::text}, {"trust", K::flag}}}},
    {"/app/smime/send", A::smime_send, R::members,
     {{{"accountId", K::text_or_null}, {"sign", K::flag}, {"encrypt", K::flag}, {"email", K::object}}}},
    {"/app/server/find", A::server_find, R::members, {{{"email", K::text}}}},
    {"/app/session/add", A::session_add, R::members, {{{"email", K::text}, {"server", K::text}}}},
    {"/app/import/scan", A::import_scan, R::none},
    {"/app/certs/fetch", A::certs_fetch, R::none},
    {"/app/certs/check", A::certs_check, R::members,
     {{{"from", K::text}, {"to", K::array}, {"accountId", K::text_or_null}}}},
    {"/app/session/list", A::session_list, R::none},
    {"/app/server/check", A::server_check, R::members, {{{"server", K::text}}}},
    {"/app/revoked-seen", A::revoked_seen, R::none},
    // The account form's members are checked by its handler.
    {"/app/accounts/add", A::accounts_add, R::members},
    // The certificate commands check their members' types themselves.
    {"/app/certs/import", A::certs_import, R::members},
    {"/app/certs/remove", A::certs_remove, R::members},
    {"/app/certs/system", A::certs_system, R::members, {{{"fingerprint", K::text}}}},
    {"/app/update/check", A::update_check, R::none},
    {"/app/outbox/flush", A::outbox_flush, R::none},
    {"/app/outbox/retry", A::outbox_retry, R::members, {{{"id", K::number}}}},
    {"/app/accounts/list", A::accounts_list, R::none},
    {"/app/outbox/delete", A::outbox_delete, R::members, {{{"id", K::number}}}},
    {"/app/outbox-notice", A::outbox_notice, R::raw},
    {"/app/session/forget", A::session_forget, R::members, {{{"server", K::text}, {"user", K::text}}}},
    {"/app/update/install", A::update_install, R::none},
    {"/app/session/signout", A::session_signout, R::members, {{{"server", K::text}, {"user", K::text}}}},
    {"/app/accounts/remove", A::accounts_remove, R::members, {{{"id", K::text}}}},
    {"/app/session/activate", A::session_activate, R::members, {{{"server", K::text}, {"user", K::text}}}},
    {"/app/accounts/sign-in", A::accounts_sign_in, R::members, {{{"kind", K::text}}}},
    {"/app/import/microsoft", A::import_microsoft, R::none},
    {"/app/notifications/ask", A::notifications_ask, R::none},
}};

constexpr bool table_in_route_order() {
    for (std::size_t i = 0; i < kRoutes.size(); ++i)
        if (static_cast<std::size_t>(kRoutes[i].route) != i) return false;
    return true;
}
static_assert(table_in_route_order(), "the table lists every route once, in the enum's order");

bool of_kind(const json& value, Kind kind) {
    switch (kind) {
    case Kind::text: return value.is_string();
    case Kind::flag: return value.is_boolean();
    case Kind::number: return value.is_number();
    case Kind::array: return value.is_array();
    case Kind::object: return value.is_object();
    case Kind::text_or_null: return value.is_string() || value.is_null();
    }
    return false;
}

// The body of a members route as its command reads it: an empty body, and one that is no object, count
// as an object without members; a named member of another type counts as absent and is left out. A body
// that does not read as one JSON text is refused, so that no command takes it for an empty one
// and answers success: broken or cut text, text after the value, comments, invalid UTF-8, a lone
// surrogate, nesting past the reader's bound, and a repeated member name, whose readers could disagree
// on the value (400); a tree past the reader's bound (413).
std::expected<json, ApiResponse> read_members(const Route& route, const ApiRequest& request) {
    if (request.body_blank()) return json::object();
    const JsonRead& read = request.json_body();
    if (read.over_bound) return std::unexpected(too_large_response());
    if (!read.value || read.duplicate_members || read.lone_surrogates) return std::unexpected(bad_request_response());
    if (!read.value->is_object()) return json::object();
    json body = *read.value;
    for (const Member& m : route.members) {
        if (m.name.empty()) break;
        auto it = body.find(m.name);
        if (it != body.end() && !of_kind(*it, m.kind)) body.erase(it);
    }
    return body;
}

}  // namespace

std::optional<AppRoute> find_app_route(std::string_view path) {
    for (const Route& r : kRoutes)
        if (r.path.size() == path.size() && r.path == path) return r.route;
    return std::nullopt;
}

std::string_view app_route_path(AppRoute route) { return kRoutes[static_cast<std::size_t>(route)].path; }

namespace {

// Every subsystem's commands below this floor, each subsystem installing its own; those of the floors above
// are added at start-up (install_app_commands). A route nobody installed answers as an unknown path.
AppCommandHandlers& command_table() {
    static AppCommandHandlers handlers = [] {
        AppCommandHandlers h;
        install_desktop_commands(h);
        install_server_commands(h);
        install_outbox_commands(h);
        bridge::install_account_commands(h);
        install_session_commands(h);
        secure::install_cert_commands(h);
        secure::install_key_commands(h);
        install_key_fetch_command(h);
        secure::install_recipient_commands(h);
        // A message from the server, read no further than `max_bytes` when given.
        auto blob_road_within = [](std::optional<std::size_t> max_bytes) -> secure::BlobRoad {
            return [max_bytes](std::shared_ptr<State> state, std::string path) -> asio::awaitable<std::optional<Bytes>> {
                RoadResult answer =
                    co_await send_internal_request(std::move(state), std::nullopt, "GET", path, {}, {}, max_bytes);
                if (!answer || answer->status != 200) co_return std::nullopt;
                co_return std::move(answer->body);
            };
        };
        // A message to open has the cap of a private account's IMAP fetch on this road too.
        secure::install_open_commands(h, blob_road_within(secure::kMaxOpenedContent));
        const secure::BlobRoad blob_road = blob_road_within(std::nullopt);
        // The protected message leaves as the interface's own upload and batch would, offline outbox included.
        secure::install_send_commands(
            h, [](ApiRequest request) { return handle_local_request(std::move(request)); }, blob_road);
        return h;
    }();
    return handlers;
}

}  // namespace

const AppCommandHandlers& default_app_commands() { return command_table(); }

void install_app_commands(void (*install)(AppCommandHandlers&)) {
    // Start-up may run more than once in a process (the tests' do): handlers already in the table are not
    // written again, so no request can meet one while it is replaced.
    static NamedMutex<std::vector<void (*)(AppCommandHandlers&)>> installed("Befehlstabelle");
    installed.with([&](std::vector<void (*)(AppCommandHandlers&)>& done) {
        if (std::find(done.begin(), done.end(), install) != done.end()) return;
        done.push_back(install);
        install(command_table());
    });
}

asio::awaitable<ApiResponse> handle_app_command(ApiRequest request, const AppCommandHandlers& handlers) {
    if (request.method != "POST") co_return not_found_response();
    auto route = find_app_route(request.path);
    if (!route) co_return not_found_response();
    const AppCommandHandler* handler = handlers.find(*route);
    if (!handler) co_return not_found_response();
    const Route& entry = kRoutes[static_cast<std::size_t>(*route)];
    AppCommandCall call;
    call.state = request.state;
    if (entry.rule == BodyRule::members) {
        auto members = read_members(entry, request);
        if (!members) co_return std::move(members.error());
        call.body = std::move(*members);
    } else if (entry.rule == BodyRule::raw) {
        call.raw = std::move(request.body);
    }
    co_return co_await (*handler)(std::move(call));
}

asio::awaitable<ApiResponse> handle_app_command(ApiRequest request) {
    co_return co_await handle_app_command(std::move(request), default_app_commands());
}

namespace {

ApiRequest command_request(std::shared_ptr<State> state, std::string method, std::string path, Bytes body) {
    ApiRequest request;
    request.method = std::move(method);
    request.path_and_query = path;
    request.path = std::move(path);
    request.body = std::move(body);
    request.state = std::move(state);
    return request;
}

}  // namespace

asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body, const AppCommandHandlers& handlers) {
    co_return co_await handle_app_command(
        command_request(std::move(state), std::move(method), std::move(path), std::move(body)), handlers);
}

asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body) {
    co_return co_await handle_app_command(
        command_request(std::move(state), std::move(method), std::move(path), std::move(body)), default_app_commands());
}

}  // namespace vn
