// Strict hex, base64 and base64url. Decoders refuse anything not in canonical form
// (odd hex length, foreign characters, wrong padding, non-zero trailing bits).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vn {

std::string hex_encode(ByteView data);  // lower-case
std::optional<Bytes> hex_decode(std::string_view text);  // either case

std::string base64_encode(ByteView data);  // RFC 4648 with padding
// The same, appended to `out` in place (no copy of a large encoding).
void base64_append(std::string& out, ByteView data);
std::optional<Bytes> base64_decode(std::string_view text);

std::string base64url_encode(ByteView data);  // RFC 4648 section 5, no padding
std::optional<Bytes> base64url_decode(std::string_view text);  // padding optional

inline std::string hex_encode(std::string_view s) { return hex_encode(as_bytes(s)); }
inline std::string base64_encode(std::string_view s) { return base64_encode(as_bytes(s)); }
inline std::string base64url_encode(std::string_view s) { return base64url_encode(as_bytes(s)); }

}  // namespace vn
