// The commands that manage the server sessions: choosing the server, adding an account on this or
// another server, listing the known accounts, making one active, forgetting a signed-out one and signing
// out of an account of a dormant server. Switches of the current server go through use_server.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/commands.h"
#include "common/api_types.h"
#include "common/json.h"
#include "common/url.h"

namespace vn {

// True when one of the listed sessions' URL text equals `server` byte for byte.
bool session_list_contains(const std::string& server, const std::vector<Url>& sessions);
// The body's "server" when it parses as a URL that is the current server or holds a listed session.
std::optional<Url> known_session_server(State& state, const json& body);

// 500 {"error":"wipe_failed"} when the old server's data could not be wiped; nothing switched then.
ApiResponse use_server_command(State& state, const json& body);
json add_session_command(State& state, const json& body);
asio::awaitable<json> session_list_command(std::shared_ptr<State> state);
asio::awaitable<json> activate_session_command(std::shared_ptr<State> state, json body);
ApiResponse forget_session_command(State& state, const json& body);
asio::awaitable<json> sign_out_session_command(std::shared_ptr<State> state, json body);

void install_session_commands(AppCommandHandlers& handlers);

}  // namespace vn
