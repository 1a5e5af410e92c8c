#include "bridge/oauth.h"

#include "platform/clock.h"

namespace vn::bridge {

asio::awaitable<std::expected<std::optional<std::string>, std::string>> refresh_account_tokens(store::OfflineStore&,
                                                                                               Account& account) {
    if (!account.oauth) co_return std::optional<std::string>{};
    auto now = static_cast<std::int64_t>(platform::unix_seconds(platform::process_clock().now()));
    if (now < account.oauth->expires) co_return std::optional<std::string>{account.oauth->access};
    co_return std::unexpected(std::string("Erneuerung nicht eingerichtet"));
}

}  // namespace vn::bridge
