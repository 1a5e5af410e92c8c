// Reading the messages of a private account: Email/get over UID FETCH and Thread/get from the thread
// index that Email/get fills.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bridge/private_mailboxes.h"

namespace vn::bridge {

// IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as RFC 3339 in UTC; none when it does not read.
std::optional<std::string> internal_date_utc(std::string_view text);

asio::awaitable<MethodResult> get_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments);
json get_private_threads(const PrivateAccountEntry& entry, const json& arguments);

}  // namespace vn::bridge
