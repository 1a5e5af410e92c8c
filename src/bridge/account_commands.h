// The desktop commands of private accounts: "/app/accounts/list", "/app/accounts/add" and
// "/app/accounts/remove". Every answer has status 200 and a JSON body.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>

#include "api/api_types.h"
#include "bridge/connector.h"
#include "common/json.h"

namespace vn {
class AppCommandHandlers;
}

namespace vn::bridge {

// {"accounts":[...],"blocked":<policy>,"signIn":{"google":false,"microsoft":true}}, also while blocked.
asio::awaitable<ApiResponse> accounts_list_command(std::shared_ptr<State> state);
// Takes the next id, builds the account from the body, tests it against the provider and stores it:
// {"ok":true,"id":...}, or {"ok":false,"error":"blocked"|"fields"(+"field")|"unreachable"|"login"|"store"}.
asio::awaitable<ApiResponse> accounts_add_command(std::shared_ptr<State> state, json body, NetOptions options = {});
// Deletes the active owner's account "id" (with its cached messages) and drops its session; {"ok":true}.
asio::awaitable<ApiResponse> accounts_remove_command(std::shared_ptr<State> state, json body);

void install_account_commands(AppCommandHandlers& handlers);

}  // namespace vn::bridge
