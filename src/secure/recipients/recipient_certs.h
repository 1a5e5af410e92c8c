// Recipients' certificates asked of the user's server before encrypting ("/api/app/recipient-certs"),
// at most every 600 s per account and address (30 s after a failed request), the usable ones kept as the
// active account's peer certificates; and "/app/certs/check", which the interface asks before sending.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/json.h"
#include "state/state.h"

namespace vn {
class AppCommandHandlers;
}

namespace vn::secure {

inline constexpr std::chrono::seconds kRecipientQueryPause{600};
inline constexpr std::chrono::seconds kRecipientQueryRetry{30};

// Inserts the key with the instant, or moves an existing key's instant there.
void remember_recipient_query(RecipientQueries& queries, std::string key, std::chrono::steady_clock::time_point until);

// Asks the server for the addresses not asked recently and stores what it delivers. Never fails: the
// callers go on with what the store holds.
asio::awaitable<void> fetch_recipient_certs(std::shared_ptr<State> state, std::vector<std::string> addresses);

// The string elements of an array, in order and as they are; anything else gives nothing.
std::vector<std::string> collect_address_strings(const json& to);

// {"own": the sender can sign, "missing": the recipients without a usable certificate}.
asio::awaitable<json> certs_check_command(std::shared_ptr<State> state, json body);

void install_recipient_commands(AppCommandHandlers& handlers);

}  // namespace vn::secure
