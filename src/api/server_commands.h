// The commands about the server choice that this unit answers: the server in use, the check of a typed
// address, the discovery of the server for an e-mail address, and the acknowledgement of a revoked
// device binding. None of them changes the current server.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>

#include "api/commands.h"
#include "common/json.h"
#include "gate/server_check.h"

namespace vn {

// {"configured","host","managed","productLink","server"}.
json server_info(State& state);

// "/app/server/check" with body member "server"; "/app/server/find" with "email".
asio::awaitable<json> check_server_command(std::shared_ptr<State> state, json body, gate::ProbeOptions options);
asio::awaitable<json> find_server_command(std::shared_ptr<State> state, json body, gate::ProbeOptions options);

// Clears the revoked flag and the revoked host; "next" is true when a host was recorded and a session
// remains to go on with.
json revoked_seen_command(State& state);

void install_server_commands(AppCommandHandlers& handlers);

}  // namespace vn
