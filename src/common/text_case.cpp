#include "common/text_case.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

namespace vn {

void lower_case_full(std::string_view utf8, std::string& out) {
    out.clear();
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    bool full = false;
    for (int32_t i = 0; i < n && !full;) {
        if (s[i] < 0x80) {
            char c = static_cast<char>(s[i++]);
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // The root locale's full lower-case mapping equals the simple one for every character but
        // U+0130 (two characters) and U+03A3 (final sigma depends on its neighbours); invalid text is
        // replaced. Those take the full road for the whole text.
        if (c < 0 || c == 0x130 || c == 0x3A3) {
            full = true;
            break;
        }
        char buffer[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, u_tolower(c));
        out.append(buffer, static_cast<std::size_t>(length));
    }
    if (!full) return;
    out.clear();
    if (utf8_valid(utf8)) {
        UErrorCode status = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink, nullptr,
                                  status);
        if (U_SUCCESS(status)) return;
        out.clear();
    }
    // Invalid text goes the UTF-16 road, which replaces what is invalid.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    text.toUTF8String(out);
}

std::string lower_case_full(std::string_view utf8) {
    std::string out;
    lower_case_full(utf8, out);
    return out;
}

}  // namespace vn
