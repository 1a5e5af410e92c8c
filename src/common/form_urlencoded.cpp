/*
 * Converts between form-encoded text and plain names and values. Reading splits the raw text at
 * "&" and "=" first and decodes the pieces afterwards, so an encoded "%26" or "%3D" stays part of
 * its name or value. Writing goes through append_query_pair, which encodes both sides before
 * joining them. Decoding has no failure result.
 */
#include "common/form_urlencoded.h"

#include "common/ascii.h"

namespace vn {
namespace {

bool kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && ascii_hex_value(text[i + 1]) >= 0 && ascii_hex_value(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is not decoded again: "%2541"
            // becomes "%41".
            out.push_back(static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Only a first guess; text made wholly of escaped bytes needs three times its length, and the
    // string then grows.
    out.reserve(text.size() * 3 / 2);
    // The bytes must be unsigned: a negative char from 0x80 up would make `c >> 4` a negative
    // index.
    for (unsigned char c : text) {
        if (kept(c)) {
            out.push_back(char(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

FormPairs parse_form(std::string_view text) {
    FormPairs pairs;
    while (!text.empty()) {
        auto amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        if (!piece.empty()) {
            // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
            auto eq = piece.find('=');
            std::string_view name = piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

void append_query_pair(std::string& query, std::string_view name, std::string_view value) {
    // `query` must hold pairs only. Started from a path such as "/a?", it would get a stray "&"
    // before the first pair.
    if (!query.empty()) query.push_back('&');
    query += form_encode(name);
    query.push_back('=');
    query += form_encode(value);
}

std::string encode_form(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) append_query_pair(out, name, value);
    return out;
}

std::optional<std::string> query_param(std::string_view path_and_query, std::string_view name) {
    auto question = path_and_query.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = path_and_query.substr(question + 1);
    // Unlike parse_form, this loop does not skip empty pieces, so an empty `name` matches one and
    // yields an empty value.
    while (true) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        std::string_view raw_name = pair.substr(0, eq);
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (form_decode(raw_name) == name) return form_decode(raw_value);
        if (amp == std::string_view::npos) return std::nullopt;
        query = query.substr(amp + 1);
    }
}

}  // namespace vn
