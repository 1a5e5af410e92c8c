/*
 * Checks, repairs and writes UTF-8 by byte ranges alone. Validation and repair step through the
 * text with one shared sequence scanner, so they agree on what is ill-formed; repair runs the
 * validator first and copies the text whole when it passes. The encoder stands apart, and nothing
 * here keeps state between calls.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace vn {

namespace {

// Length of the valid sequence at the start of `s` (not empty), or 0 with `bad` set to the length of the
// maximal prefix of a valid sequence there (at least 1), which one replacement stands for.
std::size_t utf8_sequence_at(std::string_view s, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the second byte can have a narrower range: after E0 it starts at A0 and after F0 at 90,
    // since lower ones are overlong; after ED it ends at 9F, before the surrogates, and after F4
    // at 8F, which is U+10FFFF's limit.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < need; ++i) {
        if (i >= s.size()) break;
        unsigned char x = b(i);
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (x < l || x > h) break;
    }
    if (i == need) return need;
    // i counts the bytes that fit: E2 82 41 stops at i = 2, so one replacement covers E2 82 and 41
    // is read afresh.
    bad = i;
    return 0;
}

}  // namespace

bool utf8_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII runs are the common case: skip them eight at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            // The mask tests the top bit of each byte, so byte order does not matter.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t bad = 0;
        std::size_t n = utf8_sequence_at(s.substr(i), bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_repaired(std::string_view text) {
    if (utf8_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence_at(text.substr(i), bad);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC comes here and gives E2 82 AC.
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vn
