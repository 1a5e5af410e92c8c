// What Email/get (private_email_get) and Email/query (private_email_query) of a private account share:
// the folder map read on first use, IMAP dates and message sets, and a failure as a method's answer.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/private_mailboxes.h"

namespace vn::bridge {

// IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as RFC 3339 in UTC; none when it does not read.
std::optional<std::string> internal_date_utc(std::string_view text);

}  // namespace vn::bridge

namespace vn::bridge::detail {

// The whole text as a decimal number; none when it is not one.
std::optional<int> digits(std::string_view text);

// A failure as a method's answer: the account's error fails the request, a method error is the method's
// own answer.
MethodResult method_failure(MethodFailure failed);

// The folder map is read on first use; every method of the batch finds it there after.
asio::awaitable<std::expected<void, MethodFailure>> know_folders(State& state, PrivateAccountEntry& entry);

// The UIDs as a message set of "UID FETCH".
std::string uid_message_set(const std::vector<std::uint32_t>& uids);

}  // namespace vn::bridge::detail
