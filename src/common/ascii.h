// ASCII-only text helpers for protocol tokens (header names, schemes), independent of the locale.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vn {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string ascii_lowered(std::string s) {
    for (auto& c : s) c = ascii_lower(c);
    return s;
}
inline std::string ascii_lowered(std::string_view s) { return ascii_lowered(std::string(s)); }
inline std::string ascii_lowered(const char* s) { return ascii_lowered(std::string(s)); }

constexpr bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

namespace detail {
// Every header name and method of every request is checked a character at a time: one look-up each.
struct TokenChars {
    bool of[256] = {};
    constexpr TokenChars() {
        for (int c = 0; c < 256; ++c)
            of[c] = ascii_alpha(char(c)) || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    }
};
inline constexpr TokenChars kTokenChars{};
}  // namespace detail

// A character of an HTTP token (RFC 9110): a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool http_token_char(char c) { return detail::kTokenChars.of[static_cast<unsigned char>(c)]; }
// A method or header name: one or more token characters.
constexpr bool http_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!http_token_char(c)) return false;
    return true;
}

// Space or tab, the blanks of a header line.
constexpr bool ascii_blank(unsigned char c) { return c == ' ' || c == '\t'; }
// C0 controls and DEL.
constexpr bool ascii_control(unsigned char c) { return c < 32 || c == 127; }
// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int ascii_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The text without spaces, tabs, CRs and LFs at either end (HTTP's optional white space and line ends).
constexpr std::string_view ascii_trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The text without the six ASCII white-space characters of C's isspace (space, tab, CR, LF, VT, FF) at
// either end.
constexpr std::string_view ascii_trim_space(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// A header value the program takes as text (the Origin, a value passed to the local API, a cookie line):
// visible ASCII (0x20 to 0x7E) and tabs only.
constexpr bool http_visible_value(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}
// A header value the program sends (RFC 9110 field-value): visible ASCII, space, tab and bytes from 0x80
// on; no other control character, so that no value can end a header line or split one.
constexpr bool http_field_value(std::string_view s) {
    std::size_t i = 0;
    if (!std::is_constant_evaluated()) {
        // Eight bytes at a time while none is below a space or DEL: every value of every request that goes
        // out is checked. From a word that has one (a tab may be all it is), byte by byte.
        constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t x = 0;
            std::memcpy(&x, s.data() + i, 8);
            const std::uint64_t del = x ^ (ones * 0x7F);
            if ((((x - ones * 0x20) & ~x) | ((del - ones) & ~del)) & highs) break;
        }
    }
    for (; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace vn
