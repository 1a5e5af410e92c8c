// SHA-256 over bytes (OpenSSL).
#pragma once
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vn {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view s) { return sha256(as_bytes(s)); }
std::string sha256_hex(ByteView data);
// The digest of the parts one after another, as if they were one text, without joining them first.
std::string sha256_hex(std::initializer_list<ByteView> parts);
inline std::string sha256_hex(std::string_view s) { return sha256_hex(as_bytes(s)); }

}  // namespace vn
