#include "bridge/private_requests.h"

namespace vn::bridge {

// No private account can exist yet (see load_ext_accounts), so every id names an account that is gone.
asio::awaitable<std::expected<ApiResponse, PrivateError>> serve_private_account_request(ApiRequest, std::shared_ptr<State>,
                                                                                        std::string) {
    co_return std::unexpected(PrivateError{PrivateError::Kind::login, kAccountGone});
}

}  // namespace vn::bridge
