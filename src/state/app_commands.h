// What a subsystem needs to install its "/app/<command>" handlers: the routes, the call a handler
// receives, the handler registry and the readers of the members the table has checked. The table itself
// (paths, body rules, the dispatch) lives with the local API's commands.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/json.h"

namespace vn {

// The routes, in the order of the table.
enum class AppRoute : std::uint8_t {
    note, badge, server, status, events, notify, settings, open_link, server_use, certs_list, smime_open,
    smime_send, server_find, session_add, import_scan, certs_fetch, certs_check, session_list, server_check,
    revoked_seen, accounts_add, certs_import, certs_remove, certs_system, update_check, outbox_flush,
    outbox_retry, accounts_list, outbox_delete, outbox_notice, session_forget, update_install, session_signout,
    accounts_remove, session_activate, accounts_sign_in, import_microsoft, notifications_ask,
};
inline constexpr std::size_t kAppRouteCount = 38;

// One command as its handler receives it. The dispatcher has read the body by the route's rule before:
// for a route with members, `body` is an object free of repeated member names (an empty body, or one
// that is no object, gives {}; one that does not read as JSON is refused with 400 before the handler
// runs), and each member the route names is absent or of its type (a
// member of another type counts as absent and is left out); a route that reads its body itself gets the
// bytes in `raw` only.
struct AppCommandCall {
    std::shared_ptr<State> state;
    json body = json::object();
    Bytes raw;
};

using AppCommandHandler = std::function<asio::awaitable<ApiResponse>(AppCommandCall call)>;

class AppCommandHandlers {
public:
    // Installs or replaces the route's handler.
    void install(AppRoute route, AppCommandHandler handler);
    const AppCommandHandler* find(AppRoute route) const;

private:
    std::array<AppCommandHandler, kAppRouteCount> handlers_;
};

// Readers of members whose type the table has checked. A text member absent counts as empty where the
// command says so; these give none when absent.
std::optional<std::string> member_text(const json& body, std::string_view name);
std::optional<bool> member_flag(const json& body, std::string_view name);
// "count": a non-negative integer, held at the largest count a badge carries (2^32 - 1) when larger;
// none for other numbers.
std::optional<std::uint32_t> member_count(const json& body, std::string_view name);
// "id": an integer that fits a signed 64-bit number; none for other numbers.
std::optional<std::int64_t> member_id(const json& body, std::string_view name);

ApiResponse not_found_response();
ApiResponse bad_request_response();
// 413 {"error":"too_large"}: a body longer than its road takes.
ApiResponse too_large_response();

}  // namespace vn
