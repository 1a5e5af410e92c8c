/*
 * Walks UTF-8 text one code point at a time with ICU's macros and tests each for the White_Space
 * property. Trimming moves a start and an end inward and returns a view into the caller's buffer,
 * which must therefore outlive the result.
 */
#include "common/white_space.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vn {

namespace {

// The ICU macros give a negative value for ill-formed bytes; the sign test makes such bytes end a
// trim.
bool white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!white(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t before = end;
        UChar32 c;
        U8_PREV(s, start, before, c);
        if (!white(c)) break;
        end = before;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool has_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (white(c)) return true;
    }
    return false;
}

}  // namespace vn
