// OAuth tokens of private accounts: the current access token before an XOAUTH2 sign-in.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/account.h"

namespace vn::store {
class OfflineStore;
}

namespace vn::bridge {

// The account's current access token, none for an account without tokens (it signs in with its
// password), or a failure text. Refreshing an expired token with the provider is not built yet: until it
// is, an expired token fails with "Erneuerung nicht eingerichtet" and nothing is connected.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> refresh_account_tokens(store::OfflineStore& store,
                                                                                               Account& account);

}  // namespace vn::bridge
