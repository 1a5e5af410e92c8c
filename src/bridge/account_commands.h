// The desktop commands of private accounts: "/app/accounts/list", "/app/accounts/add" and
// "/app/accounts/remove", and the OAuth sign-in "/app/accounts/sign-in". Every answer has status 200 and a JSON body.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>

#include "bridge/connector.h"
#include "bridge/oauth.h"
#include "common/api_types.h"
#include "common/json.h"

namespace vn {
class AppCommandHandlers;
}

namespace vn::bridge {

// {"accounts":[...],"blocked":<policy>,"signIn":{"google":<offered>,"microsoft":<offered>}}, also while
// blocked; a kind is offered when its provider has a client id. Only tests pass `setup`.
asio::awaitable<ApiResponse> accounts_list_command(std::shared_ptr<State> state, OAuthSetup setup = {});
// Takes the next id, builds the account from the body, tests it against the provider and stores it:
// {"ok":true,"id":...}, or {"ok":false,"error":"blocked"|"fields"(+"field")|"unreachable"|"login"|"store"}.
asio::awaitable<ApiResponse> accounts_add_command(std::shared_ptr<State> state, json body, NetOptions options = {});
// Deletes the active owner's account "id" (with its cached messages) and drops its session; {"ok":true}.
asio::awaitable<ApiResponse> accounts_remove_command(std::shared_ptr<State> state, json body);

// Signs in with OAuth for the body's "kind", builds the account from the kind's preset and the signed-in
// address, tests it with the new access token (XOAUTH2) and stores it: {"ok":true,"id":...}, or
// {"ok":false,"error":"blocked"|"sign_in"|"fields"(+"field")|"login"|"store"}. Only tests pass `setup`
// and `options`: the installed command always uses the built-in providers.
asio::awaitable<ApiResponse> accounts_sign_in_command(std::shared_ptr<State> state, json body, OAuthSetup setup = {},
                                                      NetOptions options = {});

void install_account_commands(AppCommandHandlers& handlers);

}  // namespace vn::bridge
