// The server's clock as its "date" headers tell it: the offset that DPoP proofs add to the local time so
// that their issue time fits the server's.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace vn::gate {

// Reads an RFC 2822 date-time (HTTP dates are such texts; a numeric zone is honoured; nothing may follow)
// and yields that instant in Unix seconds, or none.
std::optional<std::int64_t> parse_rfc2822_date(std::string_view text);

// The server time of the header minus the given local Unix time, in seconds; none when it does not read.
std::optional<std::int64_t> server_clock_offset(std::string_view date_header, std::int64_t local_unix_seconds);

}  // namespace vn::gate
