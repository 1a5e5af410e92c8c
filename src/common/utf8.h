// The one rule for UTF-8 in the program: strict validity (no overlong forms, surrogates or code points
// above U+10FFFF) and the repair that replaces each maximal ill-formed subsequence by U+FFFD.
#pragma once
#include <concepts>
#include <string>
#include <utility>
#include <string_view>

#include "common/bytes.h"

namespace vn {

bool utf8_valid(std::string_view text);

// The code point (a scalar value) appended as UTF-8.
void append_utf8(std::string& out, char32_t cp);
inline bool utf8_valid(ByteView bytes) { return utf8_valid(as_chars(bytes)); }

// The text unchanged when valid; else each maximal prefix of a sequence that cannot be completed (at
// least one byte) becomes U+FFFD.
std::string utf8_repaired(std::string_view text);
inline std::string utf8_repaired(ByteView bytes) { return utf8_repaired(as_chars(bytes)); }
// The same for a text the caller gives up: valid UTF-8 comes back as it is, without a copy. (A template so
// that a literal still picks the view.)
template <std::same_as<std::string> S>
std::string utf8_repaired(S&& text) {
    if (utf8_valid(std::string_view(text))) return std::move(text);
    return utf8_repaired(std::string_view(text));
}

}  // namespace vn
