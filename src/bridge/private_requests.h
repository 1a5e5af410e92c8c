// The entrance of the private account bridge: "/api/jmap", "/api/upload" and "/api/blob/..." requests
// for a private account ("ext:..."), answered from its IMAP server and the offline store, never
// forwarded to the user's server.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "bridge/private_error.h"
#include "common/api_types.h"

namespace vn::bridge {

// The text of the failure when the account is not (or no longer) one of the active owner's.
inline constexpr const char* kAccountGone = "Konto nicht mehr vorhanden";

asio::awaitable<std::expected<ApiResponse, PrivateError>> serve_private_account_request(ApiRequest request,
                                                                                        std::shared_ptr<State> state,
                                                                                        std::string account_id);

}  // namespace vn::bridge
