// The desktop command dispatcher: every "/app/<command>" request, POST with a JSON body, answered with JSON.
//
// The route table is fixed here: the 38 paths, each with the way its body is read. Handlers are installed
// by route into an AppCommandHandlers registry; a route whose handler is not installed yet answers like an
// unknown path. A subsystem adds its commands by writing an install function (see default_app_commands in
// commands.cpp) and never touches the table's logic.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "state/app_commands.h"

namespace vn {

// The route of a path, compared byte for byte (nothing trimmed, decoded or lower-cased).
std::optional<AppRoute> find_app_route(std::string_view path);
std::string_view app_route_path(AppRoute route);

// The program's handlers: those of the floors up to this one, installed once on first use, and those a
// floor above added.
const AppCommandHandlers& default_app_commands();

// Adds the commands of a floor above the table (the desktop's settings import) to the program's handlers,
// as start-up installs the desktop hooks: once, before the first request is answered.
void install_app_commands(void (*install)(AppCommandHandlers& handlers));

// An unknown path, a route without handler or a method other than POST answers 404 {"error":"not_found"};
// a body that repeats a member name answers 400 {"error":"bad_request"}. Any other body is the
// commands' to judge: one that does not read, or is no object, has no members. The request's path is
// the route; its body is read once, through the request.
asio::awaitable<ApiResponse> handle_app_command(ApiRequest request);
asio::awaitable<ApiResponse> handle_app_command(ApiRequest request, const AppCommandHandlers& handlers);
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body);
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes body, const AppCommandHandlers& handlers);

}  // namespace vn
