#include "desktop/text_decode.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>
#include <new>

#include "common/utf8.h"

namespace vn::desktop {

namespace {

// ICU's name for a Windows code page number; the common ones that are not "windows-<n>".
std::string converter_name(std::uint32_t cp) {
    switch (cp) {
        case 65001: return "UTF-8";
        case 1200: return "UTF-16LE";
        case 1201: return "UTF-16BE";
        case 20127: return "US-ASCII";
        case 20866: return "KOI8-R";
        case 21866: return "KOI8-U";
        case 50220:
        case 50221:
        case 50222: return "ISO-2022-JP";
        case 51932: return "EUC-JP";
        case 51949: return "EUC-KR";
        case 54936: return "GB18030";
        case 936: return "GBK";
        case 932: return "Shift_JIS";
        case 949: return "windows-949";
        case 950: return "Big5";
        default: break;
    }
    if (cp >= 28591 && cp <= 28606) return "ISO-8859-" + std::to_string(cp - 28590);
    return "windows-" + std::to_string(cp);
}

struct CloseConverter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

std::string utf16le_to_utf8(ByteView bytes) {
    const auto units = std::int32_t(bytes.size() / 2);
    if (units == 0) return {};
    // The units go straight into the string's buffer: appended one by one, they cost more than all the
    // rest of reading an Outlook item file, whose every name and text is UTF-16.
    icu::UnicodeString text;
    char16_t* to = text.getBuffer(units);
    if (!to) throw std::bad_alloc();
    for (std::int32_t i = 0; i < units; ++i) to[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    text.releaseBuffer(units);
    // toUTF8String writes U+FFFD for an unpaired surrogate.
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string decode_code_page(std::string_view bytes, std::uint32_t code_page) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, CloseConverter> conv(
        code_page ? ucnv_open(converter_name(code_page).c_str(), &status) : nullptr);
    if (!conv || U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        conv.reset(ucnv_open("windows-1252", &status));
        if (U_FAILURE(status)) return utf8_repaired(bytes);
    }
    icu::UnicodeString text(bytes.data(), std::int32_t(bytes.size()), conv.get(), status);
    std::string out;
    if (U_FAILURE(status)) return utf8_repaired(bytes);
    text.toUTF8String(out);
    return out;
}

}  // namespace vn::desktop
