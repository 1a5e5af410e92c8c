// "/app/certs/fetch": asks the server (POST "/api/app/keys" through the gateway) for the keys sealed to
// this installation and stores what opens. The request needs the local API's road, so it lives here.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>

#include "common/api_types.h"

namespace vn {

class AppCommandHandlers;

// {"ok":true,"added":n}, {"ok":false,"error":"server"} when the server is not reached, {"ok":false,
// "error":text} with the server's error on any status but 200, {"ok":false,"error":"store"}.
asio::awaitable<ApiResponse> certs_fetch_command(std::shared_ptr<State> state);

void install_key_fetch_command(AppCommandHandlers& handlers);

}  // namespace vn
