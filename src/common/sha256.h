// SHA-256 over bytes (OpenSSL).
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace vn {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView data);
inline Sha256Digest sha256(std::string_view s) { return sha256(as_bytes(s)); }
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view s) { return sha256_hex(as_bytes(s)); }

}  // namespace vn
