/*
 * Turns the texts of a send request into the bytes of the job document. Caller texts are converted
 * between UTF-16 and UTF-8, recipients are sorted by class and formatted, document lists are
 * split, and job_json joins the results by hand as JSON. The functions share no state and touch no
 * files. Code that walks UTF-8 goes through decode_utf8, which reports a length by which the
 * caller moves on.
 */
#include "mapi_job.h"

namespace varnelo::mapi {
namespace {

// Does not check its input: utf16_to_utf8 replaces lone surrogates before calling. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// One code point of valid UTF-8 at text[at]; its length goes to length. Invalid input gives none.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t at, std::size_t& length) {
    // Plain char may be signed, so bytes above 0x7F are made unsigned before the mask tests and
    // shifts.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t n = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which reads up to text[at + n - 1].
    if (at + n > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach. Surrogates and values past U+10FFFF are refused too.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    // Written only on success; after a failure the caller's own value still stands, which
    // utf8_to_utf16 relies on.
    length = n;
    return c;
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string utf16_to_utf8(const std::uint16_t* units, std::size_t count) {
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of i skips the
            // low half, which would otherwise be read again as unpaired.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t at = 0; at < text.size();) {
        // Preset to 1 so that an invalid byte becomes one U+FFFD and the scan still advances. A
        // text cut off after E2 82 gives two of them.
        std::size_t length = 1;
        const char32_t c = decode_utf8(text, at, length).value_or(0xFFFD);
        if (c >= 0x10000) {
            // The reverse of the pairing above: U+1F600 less 0x10000 is 0xF600, whose upper bits
            // give D83D and whose low ten bits give DE00.
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        at += length;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 0;
        if (!decode_utf8(text, at, length)) return false;
        at += length;
    }
    return true;
}

std::string trim_text(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        const auto c = decode_utf8(text, begin, length);
        if (!c || !is_unicode_space(*c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walks back over continuation bytes to the lead byte, so a space of several bytes such as
        // U+3000 is removed whole.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        const auto c = decode_utf8(text, start, length);
        // The decoded character must end exactly at end. With the bytes 20 80, the space has
        // length 1 but end is 2, so trimming stops and the stray byte stays.
        if (!c || start + length != end || !is_unicode_space(*c)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> format_recipient(const MapiRecipient& recipient) {
    const std::string name = trim_text(recipient.name);
    // A blank address falls back to the name, since some callers put the address there.
    std::string address = trim_text(trim_text(recipient.address).empty() ? recipient.name : recipient.address);
    if (starts_with(address, "SMTP:") || starts_with(address, "smtp:")) address = trim_text(address.substr(5));
    // Without an '@' there is no usable address, and collect_recipients leaves the entry out
    // without an error.
    if (address.find('@') == std::string::npos) return std::nullopt;
    if (name.empty() || name.find('@') != std::string::npos) return address;
    std::string quoted = "\"";
    for (const char c : name) {
        // A quote inside the name would end the quoted part early, so it is dropped: Ann "Al" Lee
        // becomes "Ann Al Lee".
        if (c != '"') quoted += c;
    }
    return quoted + "\" <" + address + ">";
}

std::vector<std::string> collect_recipients(const std::vector<MapiRecipient>& recipients, std::uint32_t wanted_class) {
    std::vector<std::string> out;
    for (const MapiRecipient& recipient : recipients) {
        // job_json asks for classes 1, 2 and 3 only, so a recipient of another class appears in no
        // list.
        if (recipient.recipient_class != wanted_class) continue;
        if (auto formatted = format_recipient(recipient)) out.push_back(std::move(*formatted));
    }
    return out;
}

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string recipients_to_json(const std::vector<std::string>& formatted) {
    std::string out = "[";
    for (std::size_t i = 0; i < formatted.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(formatted[i]);
    }
    return out + "]";
}

std::string display_name(const MapiAttachment& file) {
    std::string name = trim_text(file.name);
    if (!name.empty()) return name;
    // Both separators count, so C:\docs\a.txt gives a.txt. A path ending in a separator gives an
    // empty name.
    const std::size_t slash = file.path.find_last_of("\\/");
    return slash == std::string::npos ? file.path : file.path.substr(slash + 1);
}

std::string job_json(const MapiRequest& request, const std::vector<std::string>& copy_paths) {
    // Keys in byte order at every level, no white space.
    std::string out = "{\"attachments\":[";
    // Files and copies are paired by index; the shorter list ends the loop.
    for (std::size_t i = 0; i < request.files.size() && i < copy_paths.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":" + json_string(display_name(request.files[i])) + ",\"path\":" + json_string(copy_paths[i]) + "}";
    }
    out += "],\"bcc\":" + recipients_to_json(collect_recipients(request.recipients, 3));
    out += ",\"body\":" + json_string(request.body);
    out += ",\"cc\":" + recipients_to_json(collect_recipients(request.recipients, 2));
    out += ",\"subject\":" + json_string(request.subject);
    out += ",\"to\":" + recipients_to_json(collect_recipients(request.recipients, 1));
    return out + "}";
}

std::vector<std::string> split_at_delimiter(std::string_view list, std::string_view delimiter) {
    std::vector<std::string> pieces;
    // An empty delimiter would match at start forever without moving on.
    if (delimiter.empty()) return {std::string(list)};
    std::size_t start = 0;
    for (std::size_t at; (at = list.find(delimiter, start)) != std::string_view::npos; start = at + delimiter.size()) {
        pieces.emplace_back(list.substr(start, at - start));
    }
    // The rest after the last delimiter is also a piece: "a;;b" gives "a", "" and "b".
    pieces.emplace_back(list.substr(start));
    return pieces;
}

std::string document_delimiter(std::string_view delimiter_text) {
    if (delimiter_text.empty()) return ";";
    std::size_t length = 1;
    // An invalid first byte is taken alone, so the delimiter is never empty.
    if (!decode_utf8(delimiter_text, 0, length)) length = 1;
    return std::string(delimiter_text.substr(0, length));
}

std::vector<MapiAttachment> collect_documents(std::string_view paths, std::string_view names,
                                              std::string_view delimiter) {
    const std::vector<std::string> name_list = split_at_delimiter(names, delimiter);
    std::vector<MapiAttachment> files;
    for (std::string& path : split_at_delimiter(paths, delimiter)) {
        // The count so far is this path's index. A missing name becomes empty, which makes
        // display_name use the path; surplus names are ignored.
        const std::size_t i = files.size();
        files.push_back({std::move(path), i < name_list.size() ? name_list[i] : std::string()});
    }
    return files;
}

}  // namespace varnelo::mapi
