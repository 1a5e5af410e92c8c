// The desktop command dispatcher: every "/app/<command>" request, POST with a JSON body, answered with JSON.
//
// The route table is fixed here: the 38 paths, each with the way its body is read. Handlers are installed
// by route into an AppCommandHandlers registry; a route whose handler is not installed yet answers like an
// unknown path. A subsystem adds its commands by writing an install function (see default_app_commands in
// commands.cpp) and never touches the table's logic.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/api_types.h"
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

// The route of a path, compared byte for byte (nothing trimmed, decoded or lower-cased).
std::optional<AppRoute> find_app_route(std::string_view path);
std::string_view app_route_path(AppRoute route);

// One command as its handler receives it. The dispatcher has read the body by the route's rule before:
// for a route with members, `body` is the body's JSON object (an empty body gives {}), free of duplicate
// members and trailing text, and each member the route names is absent or of its type; a route that reads
// its body itself gets the bytes in `raw` only.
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

// The program's handlers, installed once on first use.
const AppCommandHandlers& default_app_commands();

// An unknown path, a route without handler or a method other than POST answers 404 {"error":"not_found"};
// a body that breaks its route's rule answers 400 {"error":"bad_request"}.
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body);
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body, const AppCommandHandlers& handlers);

// Readers of members whose type the table has checked. A text member absent counts as empty where the
// command says so; these give none when absent.
std::optional<std::string> member_text(const json& body, std::string_view name);
std::optional<bool> member_flag(const json& body, std::string_view name);
// "count": a non-negative integer, cut to its low 32 bits; none for other numbers.
std::optional<std::uint32_t> member_count(const json& body, std::string_view name);
// "id": an integer that fits a signed 64-bit number; none for other numbers.
std::optional<std::int64_t> member_id(const json& body, std::string_view name);

ApiResponse not_found_response();
ApiResponse bad_request_response();

}  // namespace vn
