// Reading the messages of a private account: Email/get over UID FETCH and Thread/get from the thread
// index that Email/get fills.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bridge/private_mailboxes.h"

namespace vn::bridge {

// IMAP INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as RFC 3339 in UTC; none when it does not read.
std::optional<std::string> internal_date_utc(std::string_view text);

// Whole messages travel in batches of at most `count` messages and `bytes` bytes (by RFC822.SIZE; a
// larger message goes alone), so that no command holds a folder's mail at once.
struct BodyBatchLimits {
    std::size_t count = 50;
    std::uint64_t bytes = 16u << 20;
};
// The batches of a list of message sizes, as [begin, end) index ranges in order.
std::vector<std::pair<std::size_t, std::size_t>> body_batches(const std::vector<std::uint64_t>& sizes,
                                                              BodyBatchLimits limits);

asio::awaitable<MethodResult> get_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments);
json get_private_threads(const PrivateAccountEntry& entry, const json& arguments);

}  // namespace vn::bridge

namespace vn::bridge {

using SearchResult = std::expected<std::vector<std::uint32_t>, MethodFailure>;

// A JMAP UTCDate ("2024-01-05T10:30:00Z", four-digit year) as an IMAP search date ("5-Jan-2024");
// none for any other text.
std::optional<std::string> imap_search_date(std::string_view utc_date);
// The SEARCH key of a keyword; none when its atom comes out empty.
std::optional<std::string> keyword_search_key(std::string_view keyword, bool negated);
// The search keys of one FilterCondition, "ALL" first; none when it can match nothing; an
// "invalidArguments" error for a date that is no UTCDate.
std::expected<std::optional<std::string>, MethodError> search_keys(const json& condition);

// The UIDs of the selected folder that match the JMAP filter.
asio::awaitable<SearchResult> search_private_emails(State& state, PrivateAccountEntry& entry, const json& filter);

asio::awaitable<MethodResult> query_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments);

}  // namespace vn::bridge
