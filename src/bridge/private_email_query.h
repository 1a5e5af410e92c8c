// Finding the messages of a private account: Email/query over UID SEARCH in the folders its filter
// names, the filter as IMAP search keys, the found messages sorted and paged.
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
