// Byte buffers and the conversions between bytes and text.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vn {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteView b) { return std::string(b.begin(), b.end()); }
// The result points into the storage of `b`, so it holds only while those bytes live and stay in
// place. Nothing checks that they are valid UTF-8.
inline std::string_view as_chars(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
inline ByteView as_bytes(std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// `part` must not view `out` itself: a vector's insert may not take iterators into the same
// vector.
inline void append_bytes(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }
inline void append_bytes(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace vn
