#include "secure/composer/header_writer.h"

#include "common/ascii.h"
#include "common/encoding.h"

namespace vn::secure {

namespace {

constexpr std::size_t kPlainTextMax = 77;
constexpr std::size_t kLineLimit = 76;
// Short enough that a word fits behind "Reply-To: " or a folding tab within the line limit
// (RFC 2047 allows 75).
constexpr std::size_t kWordMax = 66;


// Length of the UTF-8 sequence that starts at i; a byte that starts no well-formed sequence counts alone,
// so that an encoded word never splits a character but any input still goes through.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    unsigned char lead = static_cast<unsigned char>(s[i]);
    std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? (lead <= 0xEF ? 3 : 1) : lead >= 0xC2 ? 2 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// The characters that Q encoding may write as themselves in every position of a header, phrases
// (display names) included (RFC 2047 section 5).
bool q_literal(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
           c == '+' || c == '-' || c == '/';
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_q(std::string& out, unsigned char c) {
    if (c == ' ') {
        out += '_';
    } else if (q_literal(c)) {
        out += static_cast<char>(c);
    } else {
        out += '=';
        out += kHexUpper[c >> 4];
        out += kHexUpper[c & 15];
    }
}

std::size_t q_cost(unsigned char c) { return (c == ' ' || q_literal(c)) ? 1 : 3; }

// Q when its estimated size is below that of base64 (the quoted-printable estimate of bodies: three for
// "=", non-ASCII, control characters and trailing white space, one for everything else).
bool prefer_q(std::string_view text) {
    std::size_t q = text.size();
    for (unsigned char c : text)
        if (c == '=' || c >= 127 || ascii_control(c)) q += 2;
    if (!text.empty() && ascii_blank(static_cast<unsigned char>(text.back()))) q += 2;
    return q < (text.size() + 2) / 3 * 4;
}

std::vector<std::string> encoded_words(std::string_view text) {
    std::vector<std::string> words;
    if (prefer_q(text)) {
        bool ascii = true;
        for (unsigned char c : text) ascii = ascii && c < 128;
        std::string prefix = ascii ? "=?us-ascii?Q?" : "=?utf-8?Q?";
        std::size_t room = kWordMax - prefix.size() - 2;
        std::string word;
        std::size_t used = 0;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = utf8_length(text, i);
            std::size_t cost = 0;
            for (std::size_t k = 0; k < n; ++k) cost += q_cost(static_cast<unsigned char>(text[i + k]));
            if (used > 0 && used + cost > room) {
                words.push_back(prefix + word + "?=");
                word.clear();
                used = 0;
            }
            for (std::size_t k = 0; k < n; ++k) append_q(word, static_cast<unsigned char>(text[i + k]));
            used += cost;
            i += n;
        }
        words.push_back(prefix + word + "?=");
        return words;
    }
    const std::string prefix = "=?utf-8?B?";
    const std::size_t max_bytes = (kWordMax - prefix.size() - 2) / 4 * 3;
    for (std::size_t i = 0; i < text.size();) {
        // Whole characters, and where the text goes on, a multiple of three bytes: some readers join the
        // base64 of adjacent words before decoding and stop at padding in the middle.
        std::size_t end = i, unpadded = 0;
        while (end < text.size()) {
            std::size_t n = utf8_length(text, end);
            if (end > i && end + n - i > max_bytes) break;
            end += n;
            if ((end - i) % 3 == 0) unpadded = end;
        }
        if (end < text.size() && unpadded > i) end = unpadded;
        words.push_back(prefix + base64_encode(text.substr(i, end - i)) + "?=");
        i = end;
    }
    if (words.empty()) words.push_back(prefix + "?=");
    return words;
}

// Encoded words as atoms of their own, joined by white space that carries no meaning.
void append_words(HeaderValue& value, std::string_view text, char first_space) {
    char space = first_space;
    for (auto& w : encoded_words(text)) {
        value.push_back({std::move(w), space, true});
        space = ' ';
    }
}

std::string quoted_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

bool text_needs_encoding(std::string_view text) {
    if (text.size() > kPlainTextMax) return true;
    if (!text.empty() && ascii_blank(static_cast<unsigned char>(text.back()))) return true;
    for (unsigned char c : text)
        if (c >= 127 || ascii_control(c)) return true;
    // A reader would decode it: plain text must not look like an encoded word.
    return text.find("=?") != std::string_view::npos;
}

HeaderValue text_value(std::string_view text) {
    HeaderValue value;
    if (text_needs_encoding(text)) {
        append_words(value, text, 0);
        return value;
    }
    std::size_t start = 0;
    char space = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || ascii_blank(static_cast<unsigned char>(text[i]))) {
            value.push_back({std::string(text.substr(start, i - start)), space, false});
            if (i < text.size()) space = text[i];
            start = i + 1;
        }
    }
    return value;
}

HeaderValue address_list_value(const std::vector<MailAddress>& addresses) {
    HeaderValue value;
    for (const auto& a : addresses) {
        if (!value.empty()) value.back().text += ',';
        char lead = value.empty() ? char(0) : ' ';
        std::string angle = "<" + a.email + ">";
        if (!a.name) {
            value.push_back({std::move(angle), lead, true});
            continue;
        }
        // A name has no line breaks: readers refuse names that decode to one.
        std::string name;
        for (char c : *a.name)
            if (c != '\r' && c != '\n') name += c;
        if (text_needs_encoding(name)) {
            // Encoded words stand as the phrase itself: inside a quoted string readers must not decode them.
            append_words(value, name, lead);
        } else {
            value.push_back({quoted_string(name), lead, true});
        }
        value.push_back({std::move(angle), ' ', true});
    }
    return value;
}

HeaderValue message_id_list_value(const std::vector<std::string>& ids) {
    HeaderValue value;
    for (const auto& id : ids) value.push_back({"<" + id + ">", value.empty() ? char(0) : ' ', true});
    return value;
}

HeaderValue parameterized_value(std::string_view head, const std::vector<HeaderParameter>& parameters) {
    HeaderValue value;
    value.push_back({std::string(head), 0, false});
    for (const auto& p : parameters) {
        value.back().text += ';';
        if (!text_needs_encoding(p.value)) {
            value.push_back({p.name + "=" + quoted_string(p.value), ' ', true});
            continue;
        }
        auto words = encoded_words(p.value);
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i == 0)
                value.push_back({p.name + "=\"" + words[i], ' ', true});
            else
                value.push_back({std::move(words[i]), ' ', false});  // inside the quotes
        }
        value.back().text += '"';
    }
    return value;
}

std::string fold_header(std::string_view name, const HeaderValue& value) {
    std::string out(name);
    out += ": ";
    std::size_t column = out.size();
    bool line_has_text = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto& atom = value[i];
        if (i > 0 && atom.space) {
            if (line_has_text && column + 1 + atom.text.size() > kLineLimit) {
                out += "\r\n";
                out += atom.free ? '\t' : atom.space;
                column = 1;
                line_has_text = false;
            } else {
                out += atom.space;
                ++column;
            }
        }
        out += atom.text;
        column += atom.text.size();
        line_has_text = line_has_text || !atom.text.empty();
    }
    out += "\r\n";
    return out;
}

}  // namespace vn::secure
