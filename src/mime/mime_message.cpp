#include "mime/mime_message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include "common/ascii.h"
#include "common/utf8.h"
#include "mime/byte_streams.h"

namespace vn::mime {

namespace {

void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <class T>
struct GRef {
    T* p = nullptr;
    explicit GRef(T* object) : p(object) {}
    ~GRef() {
        if (p) g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
};

// The raw value's range: from after the colon to the line end that no white space follows.
void find_raw_range(ByteView raw, gint64 offset, MimeHeader& header) {
    if (offset < 0 || std::size_t(offset) >= raw.size()) return;
    std::size_t at = std::size_t(offset);
    while (at < raw.size() && raw[at] != ':') ++at;
    if (at == raw.size()) return;
    std::size_t begin = at + 1, end = begin;
    while (end < raw.size()) {
        if (raw[end] == '\n' && !(end + 1 < raw.size() && (raw[end + 1] == ' ' || raw[end + 1] == '\t'))) break;
        ++end;
    }
    std::size_t stop = end;
    if (stop > begin && raw[stop - 1] == '\r') --stop;
    header.raw_begin = begin;
    header.raw_end = stop;
}

std::vector<MimeHeader> headers_of(GMimeObject* object, ByteView raw) {
    std::vector<MimeHeader> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        MimeHeader header;
        header.name = g_mime_header_get_name(h);
        const char* value = g_mime_header_get_value(h);
        header.value = value ? value : "";
        find_raw_range(raw, g_mime_header_get_offset(h), header);
        out.push_back(std::move(header));
    }
    return out;
}

// A part's last Content-Type and Content-Disposition headers, each parsed once (null when absent or
// unreadable).
struct PartHeaders {
    const MimeHeader* type_header;
    GRef<GMimeContentType> type;
    GRef<GMimeContentDisposition> disposition;

    explicit PartHeaders(const std::vector<MimeHeader>& headers)
        : type_header(last_header(headers, "Content-Type")),
          type(type_header ? g_mime_content_type_parse(nullptr, type_header->value.c_str()) : nullptr),
          disposition([&]() -> GMimeContentDisposition* {
              const MimeHeader* h = last_header(headers, "Content-Disposition");
              return h ? g_mime_content_disposition_parse(nullptr, h->value.c_str()) : nullptr;
          }()) {}

    // The "filename" parameter of the disposition, else the "name" parameter of the type.
    std::optional<std::string> file_name() const {
        if (disposition.p)
            if (const char* name = g_mime_content_disposition_get_parameter(disposition.p, "filename")) return std::string(name);
        if (type.p)
            if (const char* name = g_mime_content_type_get_parameter(type.p, "name")) return std::string(name);
        return std::nullopt;
    }
};

// Lower-case "type/subtype" from the last Content-Type header ("octet-stream" for a missing subtype);
// without one, what the parser took the part for.
std::string content_type_of(GMimeObject* object, const PartHeaders& parsed) {
    if (parsed.type.p) {
        std::string_view value = parsed.type_header->value;
        bool has_subtype = value.substr(0, value.find(';')).find('/') != std::string_view::npos;
        const char* sub = g_mime_content_type_get_media_subtype(parsed.type.p);
        return ascii_lowered(g_mime_content_type_get_media_type(parsed.type.p)) + "/" + (has_subtype && sub ? ascii_lowered(sub) : "octet-stream");
    }
    return GMIME_IS_TEXT_PART(object) ? "text/plain" : "application/octet-stream";
}

// The walk over the part tree; a bound that is reached stops it, keeping what was read.
struct Walk {
    ByteView raw;
    const MimeLimits& limits;
    std::vector<MimePart>& parts;
    std::vector<GMimeObject*>& objects;  // the parser's object of each part, valid while its message lives
    bool contents;                       // decode every leaf's content during the walk
    std::size_t decoded = 0;
    bool& truncated;
    bool stopped = false;
};

// A leaf's content: an embedded message's bytes, a text part in UTF-8, else the transfer encoding removed.
Bytes content_of(GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (!inner) return {};
        Bytes bytes;
        GRef<GMimeStream> out(append_stream(&bytes));
        GMimeFormatOptions* options = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), options, out.p);
        g_mime_format_options_free(options);
        return bytes;
    }
    if (GMIME_IS_TEXT_PART(object)) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
        if (!text) return {};
        std::string_view view(text);
        Bytes out(view.begin(), view.end());
        g_free(text);
        return out;
    }
    if (GMIME_IS_PART(object))
        if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
            // Decoding only shrinks the stored form: room for all of it spares the growth's copies.
            Bytes bytes;
            if (GMimeStream* stored = g_mime_data_wrapper_get_stream(content)) {
                const gint64 size = g_mime_stream_length(stored);
                if (size > 0) bytes.reserve(std::size_t(size));
            }
            GRef<GMimeStream> out(append_stream(&bytes));
            g_mime_data_wrapper_write_to_stream(content, out.p);
            return bytes;
        }
    return {};
}

// A part with content, unless its content would pass the decoded total: then it and everything after
// it are left out (a root part stays, without content, so that the headers still show).
void keep_leaf(MimePart part, GMimeObject* object, Walk& walk) {
    if (part.content.size() > walk.limits.decoded - walk.decoded) {
        walk.truncated = true;
        walk.stopped = true;
        if (!walk.parts.empty()) return;
        part.content.clear();
    }
    walk.decoded += part.content.size();
    walk.parts.push_back(std::move(part));
    walk.objects.push_back(object);
}

void add_parts(GMimeObject* object, Walk& walk, unsigned depth) {
    if (walk.stopped) return;
    if (!walk.parts.empty() && (depth > walk.limits.depth || walk.parts.size() >= walk.limits.parts)) {
        walk.truncated = true;
        return;
    }
    ByteView raw = walk.raw;
    auto& parts = walk.parts;
    MimePart part;
    part.headers = headers_of(object, raw);
    {
        PartHeaders parsed(part.headers);
        part.content_type = content_type_of(object, parsed);
        if (parsed.disposition.p)
            if (const char* d = g_mime_content_disposition_get_disposition(parsed.disposition.p)) part.disposition = ascii_lowered(d);
        part.file_name = parsed.file_name();
    }

    if (GMIME_IS_MULTIPART(object)) {
        part.kind = PartKind::multipart;
        std::size_t self = parts.size();
        parts.push_back(std::move(part));
        walk.objects.push_back(object);
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            std::size_t before = parts.size();
            add_parts(g_mime_multipart_get_part(multipart, i), walk, depth + 1);
            if (parts.size() > before) parts[self].children.push_back(std::uint32_t(before));
        }
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) part.kind = PartKind::message;
    else if (GMIME_IS_TEXT_PART(object)) part.kind = part.content_type == "text/html" ? PartKind::html : PartKind::text;
    if (walk.contents) part.content = content_of(object);
    keep_leaf(std::move(part), object, walk);
}

void collect_addresses(InternetAddressList* list, AddressList& out) {
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
            continue;
        }
        MimeAddress one;
        if (const char* name = internet_address_get_name(address); name && *name) one.name = name;
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            if (const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))) one.email = addr;
        out.push_back(std::move(one));
    }
}

std::optional<std::vector<std::string>> message_ids(const std::vector<MimeHeader>& headers, std::string_view name) {
    const MimeHeader* h = last_header(headers, name);
    if (!h) return std::nullopt;
    std::vector<std::string> ids;
    if (GMimeReferences* refs = g_mime_references_parse(nullptr, h->value.c_str())) {
        for (int i = 0; i < g_mime_references_length(refs); ++i)
            if (const char* id = g_mime_references_get_message_id(refs, i)) ids.emplace_back(id);
        g_mime_references_free(refs);
    }
    return ids;
}

bool is_inline_media(std::string_view type) {
    return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

// The JMAP mail body classification over the part tree, by index into the flat list. A null list
// pointer is a list this branch of an alternative no longer fills.
void classify(const std::vector<MimePart>& parts, const std::vector<std::uint32_t>& members, std::string_view multipart_type,
              bool in_alternative, std::vector<std::uint32_t>* html, std::vector<std::uint32_t>* text,
              std::vector<std::uint32_t>& attachments) {
    std::ptrdiff_t text_length = text ? std::ptrdiff_t(text->size()) : -1;
    std::ptrdiff_t html_length = html ? std::ptrdiff_t(html->size()) : -1;
    auto* html_start = html;
    auto* text_start = text;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const MimePart& part = parts[members[i]];
        const std::string& type = part.content_type;
        bool is_image = type.starts_with("image/");
        bool inline_type = type == "text/plain" || type == "text/html" || is_inline_media(type);
        bool is_inline = part.disposition != "attachment" && inline_type &&
                         (i == 0 || (multipart_type != "related" && (is_image || !part.file_name)));
        if (part.kind == PartKind::multipart) {
            std::string_view sub = std::string_view(type).substr(type.find('/') + 1);
            classify(parts, part.children, sub, in_alternative || sub == "alternative", html, text, attachments);
        } else if (is_inline) {
            if (multipart_type == "alternative") {
                if (type == "text/plain" && text) text->push_back(members[i]);
                else if (type == "text/html" && html) html->push_back(members[i]);
                else attachments.push_back(members[i]);
                continue;
            }
            if (in_alternative) {
                if (type == "text/plain") html = nullptr;
                if (type == "text/html") text = nullptr;
            }
            if (text) text->push_back(members[i]);
            if (html) html->push_back(members[i]);
            if ((!text || !html) && is_inline_media(type)) attachments.push_back(members[i]);
        } else {
            attachments.push_back(members[i]);
        }
    }
    if (multipart_type == "alternative" && text_start && html_start) {
        if (text_length == std::ptrdiff_t(text_start->size()) && html_length != std::ptrdiff_t(html_start->size()))
            for (std::size_t k = std::size_t(html_length); k < html_start->size(); ++k) text_start->push_back((*html_start)[k]);
        if (html_length == std::ptrdiff_t(html_start->size()) && text_length != std::ptrdiff_t(text_start->size()))
            for (std::size_t k = std::size_t(text_length); k < text_start->size(); ++k) html_start->push_back((*text_start)[k]);
    }
}

// Where the next "</name" starts, ASCII case ignored; npos without one. Searching in place keeps a
// document with many script elements linear.
std::size_t find_end_tag(std::string_view html, std::string_view name) {
    for (auto at = html.find("</"); at != std::string_view::npos; at = html.find("</", at + 1))
        if (ascii_iequals(html.substr(at + 2, name.size()), name)) return at;
    return std::string_view::npos;
}

void append_utf8(std::uint32_t cp, std::string& out) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    vn::append_utf8(out, char32_t(cp));
}

// A character reference after its "&": numeric ("#252;", "#xFC;") or one of the names mail commonly
// uses (the Latin-1 set and typographic marks). Anything else stays as written.
void decode_entity(std::string_view& in, std::string& out) {
    static constexpr std::pair<std::string_view, std::uint32_t> kNamed[] = {
        {"AElig", 0xC6}, {"Aacute", 0xC1}, {"Acirc", 0xC2}, {"Agrave", 0xC0}, {"Aring", 0xC5}, {"Atilde", 0xC3},
        {"Auml", 0xC4}, {"Ccedil", 0xC7}, {"ETH", 0xD0}, {"Eacute", 0xC9}, {"Ecirc", 0xCA}, {"Egrave", 0xC8},
        {"Euml", 0xCB}, {"Iacute", 0xCD}, {"Icirc", 0xCE}, {"Igrave", 0xCC}, {"Iuml", 0xCF}, {"Ntilde", 0xD1},
        {"Oacute", 0xD3}, {"Ocirc", 0xD4}, {"Ograve", 0xD2}, {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6},
        {"THORN", 0xDE}, {"Uacute", 0xDA}, {"Ucirc", 0xDB}, {"Ugrave", 0xD9}, {"Uuml", 0xDC}, {"Yacute", 0xDD},
        {"aacute", 0xE1}, {"acirc", 0xE2}, {"acute", 0xB4}, {"aelig", 0xE6}, {"agrave", 0xE0}, {"amp", 0x26},
        {"apos", 0x27}, {"aring", 0xE5}, {"atilde", 0xE3}, {"auml", 0xE4}, {"bdquo", 0x201E}, {"brvbar", 0xA6},
        {"bull", 0x2022}, {"ccedil", 0xE7}, {"cedil", 0xB8}, {"cent", 0xA2}, {"copy", 0xA9}, {"curren", 0xA4},
        {"deg", 0xB0}, {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA}, {"egrave", 0xE8}, {"emsp", 0x2003},
        {"ensp", 0x2002}, {"eth", 0xF0}, {"euml", 0xEB}, {"euro", 0x20AC}, {"frac12", 0xBD}, {"frac14", 0xBC},
        {"frac34", 0xBE}, {"gt", 0x3E}, {"hellip", 0x2026}, {"iacute", 0xED}, {"icirc", 0xEE}, {"iexcl", 0xA1},
        {"igrave", 0xEC}, {"iquest", 0xBF}, {"iuml", 0xEF}, {"laquo", 0xAB}, {"ldquo", 0x201C}, {"lsquo", 0x2018},
        {"lt", 0x3C}, {"macr", 0xAF}, {"mdash", 0x2014}, {"micro", 0xB5}, {"middot", 0xB7}, {"nbsp", 0xA0},
        {"ndash", 0x2013}, {"not", 0xAC}, {"ntilde", 0xF1}, {"oacute", 0xF3}, {"ocirc", 0xF4}, {"ograve", 0xF2},
        {"ordf", 0xAA}, {"ordm", 0xBA}, {"oslash", 0xF8}, {"otilde", 0xF5}, {"ouml", 0xF6}, {"para", 0xB6},
        {"plusmn", 0xB1}, {"pound", 0xA3}, {"quot", 0x22}, {"raquo", 0xBB}, {"rdquo", 0x201D}, {"reg", 0xAE},
        {"rsquo", 0x2019}, {"sbquo", 0x201A}, {"sect", 0xA7}, {"shy", 0xAD}, {"sup1", 0xB9}, {"sup2", 0xB2},
        {"sup3", 0xB3}, {"szlig", 0xDF}, {"thinsp", 0x2009}, {"thorn", 0xFE}, {"times", 0xD7}, {"trade", 0x2122},
        {"uacute", 0xFA}, {"ucirc", 0xFB}, {"ugrave", 0xF9}, {"uml", 0xA8}, {"uuml", 0xFC}, {"yacute", 0xFD},
        {"yen", 0xA5}, {"yuml", 0xFF}, {"zwj", 0x200D}, {"zwnj", 0x200C},
    };
    auto semicolon = in.substr(0, 32).find(';');
    if (semicolon != std::string_view::npos && semicolon > 1 && in[0] == '#') {
        bool hex = in[1] == 'x' || in[1] == 'X';
        std::string_view number = in.substr(hex ? 2 : 1, semicolon - (hex ? 2 : 1));
        std::uint32_t cp = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), cp, hex ? 16 : 10);
        if (!number.empty() && ec == std::errc{} && end == number.data() + number.size()) {
            append_utf8(cp, out);
            in.remove_prefix(semicolon + 1);
            return;
        }
        if (ec == std::errc::result_out_of_range) {
            append_utf8(0xFFFD, out);
            in.remove_prefix(semicolon + 1);
            return;
        }
    } else if (semicolon != std::string_view::npos) {
        std::string_view name = in.substr(0, semicolon);
        auto found = std::ranges::lower_bound(kNamed, name, {}, &std::pair<std::string_view, std::uint32_t>::first);
        if (found != std::end(kNamed) && found->first == name) {
            append_utf8(found->second, out);
            in.remove_prefix(semicolon + 1);
            return;
        }
    }
    out += '&';
}

}  // namespace

std::string html_to_text(std::string_view html) {
    std::string out;
    while (!html.empty()) {
        char c = html.front();
        if (c == '&') {
            html.remove_prefix(1);
            decode_entity(html, out);
            continue;
        }
        if (c != '<') {
            out += c;
            html.remove_prefix(1);
            continue;
        }
        auto close = html.find('>');
        std::string tag = ascii_lowered(html.substr(1, close == std::string_view::npos ? html.size() : close - 1));
        html.remove_prefix(close == std::string_view::npos ? html.size() : close + 1);
        std::string_view name = tag;
        name = name.substr(0, name.find_first_of(" \t\r\n/"));
        if (name == "script" || name == "style") {
            auto end = find_end_tag(html, name);
            html.remove_prefix(end == std::string_view::npos ? html.size() : end);
            continue;
        }
        if (name == "br" || name == "p" || name == "div" || name == "tr" || name == "li" || name.starts_with("h"))
            out += '\n';
    }
    return out;
}

namespace {

std::optional<AddressList> addresses_of(const char* value) {
    InternetAddressList* list = internet_address_list_parse(nullptr, value);
    if (!list) return std::nullopt;
    AddressList out;
    out.reserve(std::size_t(internet_address_list_length(list)));
    collect_addresses(list, out);
    g_object_unref(list);
    return out;
}

}  // namespace

std::optional<AddressList> parse_address_list(std::string_view value) {
    init_gmime();
    return addresses_of(std::string(value).c_str());
}

const MimeHeader* last_header(const std::vector<MimeHeader>& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (ascii_iequals(it->name, name)) return &*it;
    return nullptr;
}

std::optional<std::string> mime_part_file_name(const std::vector<MimeHeader>& headers) {
    init_gmime();
    return PartHeaders(headers).file_name();
}

namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips white space and (nested) comments from `at` on.
std::size_t skip_cfws(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        if (is_lwsp(text[at])) {
            ++at;
        } else if (text[at] == '(') {
            int depth = 0;
            for (; at < text.size(); ++at) {
                if (text[at] == '\\') ++at;
                else if (text[at] == '(') ++depth;
                else if (text[at] == ')' && --depth == 0) break;
            }
            if (at < text.size()) ++at;
        } else {
            break;
        }
    }
    return at;
}

// Where the header field whose line starts at `at` ends: at the first line end that no folded line follows.
std::size_t field_end(std::string_view text, std::size_t at) {
    for (;;) {
        std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos) return text.size();
        if (feed + 1 >= text.size() || (text[feed + 1] != ' ' && text[feed + 1] != '\t')) return feed;
        at = feed + 1;
    }
}

// Every boundary parameter the message declares anywhere, read leniently, into `out`; false when one is
// written in a form this reading does not decode (RFC 2231, encoded words, escapes), or when there are
// more than `most` of them: then any line that begins with "--" may be a delimiter.
bool declared_boundaries(std::string_view text, std::size_t most, std::unordered_set<std::string_view>& out) {
    constexpr std::string_view kName = "boundary";
    // The search goes on after whatever a match's reading passed over (white space, comments, the value),
    // so that each byte is read once: a hostile message of unclosed comments or quotes costs one pass.
    for (std::size_t at = 0; at + kName.size() <= text.size(); ++at) {
        if (ascii_lower(text[at]) != 'b' || !ascii_iequals(text.substr(at, kName.size()), kName)) continue;
        std::size_t i = skip_cfws(text, at + kName.size());
        if (i < text.size() && text[i] == '*') return false;
        if (i >= text.size() || text[i] != '=') {
            at = i - 1;
            continue;
        }
        i = skip_cfws(text, i + 1);
        std::size_t end = i;
        std::string_view value;
        if (i < text.size() && text[i] == '"') {
            end = i + 1;
            while (end < text.size() && text[end] != '"') {
                if (text[end] == '\\') return false;
                ++end;
            }
            value = text.substr(i + 1, end - i - 1);
        } else {
            while (end < text.size() && !is_lwsp(text[end]) && text[end] != ';' && text[end] != '(' && text[end] != '"') ++end;
            value = text.substr(i, end - i);
        }
        if (value.find("=?") != std::string_view::npos) return false;
        while (!value.empty() && is_lwsp(value.back())) value.remove_suffix(1);
        out.insert(value);
        if (out.size() > most) return false;
        at = std::max(end, i + 1) - 1;
    }
    return true;
}

// Lines that start like a delimiter ("--") or like a Content-Type field, counted up to one past `most`.
std::size_t candidate_part_lines(std::string_view text, std::size_t most) {
    std::size_t found = 0;
    for (std::size_t start = 0; start < text.size();) {
        const char first = text[start];
        if ((first == '-' && start + 1 < text.size() && text[start + 1] == '-') || first == 'c' || first == 'C') {
            if (++found > most) return found;
        }
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    return found;
}

}  // namespace

std::size_t mime_parser_input_size(ByteView raw, const MimeLimits& limits) {
    const std::string_view text = as_chars(raw);
    // The parser makes a part for each opening delimiter line and for each embedded message: a message
    // the bounds keep whole has no more than this many of them.
    const std::size_t most = limits.parts > (SIZE_MAX - 2) / 2 ? SIZE_MAX : 2 * limits.parts + 2;
    // Only a line that starts with "--" or a field name beginning with "c" can make a part: a message
    // with fewer such lines than the bound is never cut, and counting them costs one newline search per
    // line instead of a byte-by-byte walk of the whole message.
    if (candidate_part_lines(text, most) <= most) return text.size();
    std::unordered_set<std::string_view> boundaries;
    const bool known = declared_boundaries(text, most, boundaries);
    constexpr std::string_view kType = "content-type:", kMessage = "message/";
    std::size_t made = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t feed = text.find('\n', start);
        std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
        std::string_view line = text.substr(start, end - start);
        bool part = false;
        if (line.starts_with("--")) {
            std::string_view rest = line.substr(2);
            while (!rest.empty() && is_lwsp(rest.back())) rest.remove_suffix(1);
            part = !known || boundaries.contains(rest);
        } else if (line.size() >= kType.size() && ascii_iequals(line.substr(0, kType.size()), kType)) {
            // The type is read within its own field (its folded lines), so that an unclosed comment
            // costs its field only, once.
            const std::string_view field = text.substr(0, field_end(text, start));
            std::size_t at = skip_cfws(field, start + kType.size());
            part = ascii_iequals(field.substr(at, kMessage.size()), kMessage);
        }
        if (part && ++made > most) return start;
        start = next;
    }
    return text.size();
}

namespace {

// The characters of a plain word in a display name, an address's local part or its domain.
bool plain_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// "local@domain" of dot-separated plain words, with neither end a dot and no dots in a row.
bool plain_addr_spec(std::string_view addr) {
    const std::size_t at = addr.find('@');
    if (at == std::string_view::npos) return false;
    auto dotted = [](std::string_view part) {
        if (part.empty() || part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos) return false;
        return std::ranges::all_of(part, [](char c) { return plain_word_char(c) || c == '.' || c == '+'; });
    };
    const std::string_view local = addr.substr(0, at), domain = addr.substr(at + 1);
    return dotted(local) && dotted(domain) && domain.find('+') == std::string_view::npos &&
           !ascii_iequals(domain.substr(0, 4), "xn--") && domain.find(".xn--") == std::string_view::npos &&
           domain.find(".XN--") == std::string_view::npos;
}

// An address list in the plain form the parser reads as this does: addresses and "Plain Words
// <address>" entries of plain words (ASCII letters, digits, '-', '_' and UTF-8), one space between
// words, a comma (and spaces) between entries.
// None for anything else: quotes, comments, groups, encoded words, international domains.
std::optional<AddressList> plain_address_list(std::string_view value) {
    AddressList out;
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view entry = value.substr(0, comma);
        if (comma == std::string_view::npos) {
            value = {};
        } else {
            value.remove_prefix(comma + 1);
            std::size_t next = value.find_first_not_of(' ');
            if (next == std::string_view::npos) return std::nullopt;  // a trailing comma
            value.remove_prefix(next);
        }
        MimeAddress one;
        if (entry.ends_with('>')) {
            const std::size_t open = entry.find('<');
            if (open == std::string_view::npos || open < 2 || entry[open - 1] != ' ') return std::nullopt;
            const std::string_view name = entry.substr(0, open - 1), addr = entry.substr(open + 1, entry.size() - open - 2);
            // A name's words may hold UTF-8 (what a decoded encoded word gives), which the parser keeps.
            if (name.front() == ' ' || name.back() == ' ' || name.find("  ") != std::string_view::npos ||
                !std::ranges::all_of(name, [](char c) { return plain_word_char(c) || c == ' ' || (unsigned char)c >= 0x80; }) ||
                !utf8_valid(name) || !plain_addr_spec(addr))
                return std::nullopt;
            one.name = std::string(name);
            one.email = std::string(addr);
        } else {
            if (!plain_addr_spec(entry)) return std::nullopt;
            one.email = std::string(entry);
        }
        out.push_back(std::move(one));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A Date value in the strict form "[Www, ]D Mon YYYY HH:MM[:SS] +hhmm" with a valid day and time; none
// for anything else, which the parser reads by rules of its own.
std::optional<MimeDate> plain_date(std::string_view value) {
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (value.size() > 5 && value[3] == ',' && value[4] == ' ') {
        if (std::ranges::find(kDays, value.substr(0, 3)) == std::end(kDays)) return std::nullopt;
        value.remove_prefix(5);
    }
    auto number = [&](std::size_t digits_min, std::size_t digits_max, int& into) {
        std::size_t n = 0;
        into = 0;
        while (n < value.size() && n < digits_max && value[n] >= '0' && value[n] <= '9') into = into * 10 + (value[n++] - '0');
        value.remove_prefix(n);
        return n >= digits_min;
    };
    auto take = [&](char c) {
        if (value.empty() || value.front() != c) return false;
        value.remove_prefix(1);
        return true;
    };
    MimeDate d;
    if (!number(1, 2, d.day) || !take(' ') || value.size() < 4) return std::nullopt;
    auto month = std::ranges::find(kMonths, value.substr(0, 3));
    if (month == std::end(kMonths)) return std::nullopt;
    d.month = int(month - std::begin(kMonths)) + 1;
    value.remove_prefix(3);
    if (!take(' ') || !number(4, 4, d.year) || !take(' ') || !number(2, 2, d.hour) || !take(':') || !number(2, 2, d.minute))
        return std::nullopt;
    if (take(':') && !number(2, 2, d.second)) return std::nullopt;
    if (!take(' ') || value.size() != 5 || (value[0] != '+' && value[0] != '-')) return std::nullopt;
    const bool minus = value[0] == '-';
    value.remove_prefix(1);
    int zone = 0;
    if (!number(4, 4, zone) || !value.empty()) return std::nullopt;
    const int zone_hours = zone / 100, zone_minutes = zone % 100;
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int days = kDaysIn[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
    if (d.year < 1970 || d.day < 1 || d.day > days || d.hour > 23 || d.minute > 59 || d.second > 59 || zone_hours > 14 ||
        zone_minutes > 59)
        return std::nullopt;
    d.offset_minutes = (minus ? -1 : 1) * (zone_hours * 60 + zone_minutes);
    return d;
}

// The message-level members from part 0's headers, as the parser's message gives them: the last of each
// field counts. With `plain_forms`, addresses and dates in their plain forms are read without the
// parser (the quick reading; the full parse keeps the parser's reading of every form).
void read_header_fields(MimeMessage& out, bool plain_forms = false) {
    const auto& headers = out.parts.front().headers;
    auto addresses = [&](std::string_view name) -> std::optional<AddressList> {
        const MimeHeader* h = last_header(headers, name);
        if (!h) return std::nullopt;
        if (plain_forms)
            if (auto plain = plain_address_list(h->value)) return plain;
        auto list = addresses_of(h->value.c_str());
        return list ? std::move(*list) : AddressList{};
    };
    out.from = addresses("From");
    out.to = addresses("To");
    out.cc = addresses("Cc");
    out.bcc = addresses("Bcc");
    if (const MimeHeader* subject = last_header(headers, "Subject")) out.subject = subject->value;
    const MimeHeader* date_header = last_header(headers, "Date");
    if (date_header && plain_forms) out.date = plain_date(date_header->value);
    if (const MimeHeader* h = date_header; h && !out.date)
        if (GDateTime* date = g_mime_utils_header_decode_date(h->value.c_str())) {
            out.date = MimeDate{g_date_time_get_year(date),   g_date_time_get_month(date),  g_date_time_get_day_of_month(date),
                                g_date_time_get_hour(date),   g_date_time_get_minute(date), g_date_time_get_second(date),
                                int(g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE)};
            g_date_time_unref(date);
        }
    if (const MimeHeader* h = last_header(headers, "Message-Id"))
        if (char* id = g_mime_utils_decode_message_id(h->value.c_str())) {
            if (*id) out.message_id = id;
            g_free(id);
        }
    out.in_reply_to = message_ids(headers, "In-Reply-To");
    out.references = message_ids(headers, "References");
}

// The message-level members of `out` from the parser's message: its headers merged into part 0, then the
// address, subject, date and id fields read from them.
void read_message_fields(GMimeMessage* message, ByteView raw, MimeMessage& out) {
    // The parser keeps the message's own headers apart from those of its root part; part 0 has both, in
    // the order of the header block.
    auto message_headers = headers_of(GMIME_OBJECT(message), raw);
    auto& root_headers = out.parts.front().headers;
    root_headers.insert(root_headers.begin(), std::make_move_iterator(message_headers.begin()),
                        std::make_move_iterator(message_headers.end()));
    std::stable_sort(root_headers.begin(), root_headers.end(),
                     [](const MimeHeader& a, const MimeHeader& b) { return a.raw_begin < b.raw_begin; });

    read_header_fields(out);
}

// Body classification, then the first text body part's text through `content` (its decoded bytes).
template <class Content>
void classify_message(MimeMessage& out, Content content) {
    classify(out.parts, {0}, "mixed", false, &out.html_body, &out.text_body, out.attachments);
    // An inline image may lead the text body; it has no text to show.
    if (!out.text_body.empty() && (out.parts[out.text_body.front()].kind == PartKind::text ||
                                   out.parts[out.text_body.front()].kind == PartKind::html)) {
        MimePart& first = out.parts[out.text_body.front()];
        content(out.text_body.front(), first);
        std::string text(first.content.begin(), first.content.end());
        out.first_text = first.kind == PartKind::html ? html_to_text(text) : std::move(text);
    }
}

}  // namespace

std::optional<MimeMessage> parse_mime_message(ByteView raw, const MimeLimits& limits, MimeContents contents) {
    init_gmime();
    if (raw.empty()) return std::nullopt;
    // The parser builds its whole tree before the walk applies the bounds: it gets no more of the
    // message than the part bound can use.
    const std::size_t input = mime_parser_input_size(raw, limits);
    GRef<GMimeStream> stream(view_stream(raw.first(input)));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (!message.p) return std::nullopt;
    GMimeObject* root = g_mime_message_get_mime_part(message.p);
    if (!root) return std::nullopt;

    MimeMessage out;
    out.truncated = input < raw.size();
    // Removing a transfer encoding only shrinks content; charset conversion grows it at most threefold and
    // an embedded message's CRLF lines at most twofold. Below a quarter of the bound, no content can reach
    // it, so leaving contents out cannot change which parts the walk keeps.
    const bool every_content = contents == MimeContents::all || raw.size() > limits.decoded / 4;
    std::vector<GMimeObject*> objects;
    Walk walk{raw, limits, out.parts, objects, every_content, 0, out.truncated};
    add_parts(root, walk, 0);
    read_message_fields(message.p, raw, out);
    classify_message(out, [&](std::uint32_t index, MimePart& part) {
        if (!every_content) part.content = content_of(objects[index]);
    });
    return out;
}

namespace {

// One header field of a block our own reader takes: where its raw value lies.
struct RawField {
    std::string_view name;
    std::size_t raw_begin, raw_end;
};

bool plain_field_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c > ' ' && c < 0x7F && c != ':'; });
}

// The header block at `at`: its fields and where the body starts (after the empty line). None for any
// block the parser could read otherwise than this plain reading does: a line that is no field, a
// continuation without a field, a lone CR, a NUL, or no empty line before `end`.
std::optional<std::size_t> read_header_block(std::string_view text, std::size_t at, std::size_t end,
                                             std::vector<RawField>& fields) {
    while (at < end) {
        std::size_t feed = text.find('\n', at);
        if (feed == std::string_view::npos || feed >= end) return std::nullopt;
        std::size_t stop = feed > at && text[feed - 1] == '\r' ? feed - 1 : feed;
        if (stop == at) return feed + 1;  // the empty line
        if (text[at] == ' ' || text[at] == '\t') {
            if (fields.empty()) return std::nullopt;
            fields.back().raw_end = stop;
        } else {
            std::size_t colon = text.find(':', at);
            if (colon >= stop || !plain_field_name(text.substr(at, colon - at))) return std::nullopt;
            fields.push_back({text.substr(at, colon - at), colon + 1, stop});
        }
        std::string_view line = text.substr(at, stop - at);
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return std::nullopt;
        at = feed + 1;
    }
    return std::nullopt;
}

// A header's value as the parser gives it: unfolded, then decoded as text. A one-line value of plain
// ASCII without encoded words is only trimmed by that.
std::string parser_header_value(std::string_view raw) {
    if (std::ranges::all_of(raw, [](char c) { return (c >= ' ' && c < 0x7F) || c == '\t'; }) &&
        raw.find("=?") == std::string_view::npos) {
        std::size_t begin = raw.find_first_not_of(" \t"), end = raw.find_last_not_of(" \t");
        return begin == std::string_view::npos ? std::string() : std::string(raw.substr(begin, end - begin + 1));
    }
    std::string copy(raw);
    char* unfolded = g_mime_utils_header_unfold(copy.c_str());
    char* decoded = g_mime_utils_header_decode_text(nullptr, unfolded);
    std::string out = decoded ? decoded : "";
    g_free(decoded);
    g_free(unfolded);
    return out;
}

// How a part of the quick reading was sent: its transfer encoding and charset, read once with its
// header block.
struct PartFacts {
    enum class Encoding { identity, base64, other } encoding = Encoding::identity;  // other: any other, or several fields
    bool utf8 = false;  // its type's charset parameter names UTF-8
};

// The text of a part declared UTF-8 and sent without a transfer encoding, when it is valid UTF-8 without
// NUL or byte order mark: the parser's conversion gives these bytes unchanged. None otherwise.
std::optional<Bytes> plain_utf8_content(const PartFacts& facts, std::string_view content) {
    if (facts.encoding != PartFacts::Encoding::identity || !facts.utf8 || content.starts_with("\xEF\xBB\xBF") ||
        content.find('\0') != std::string_view::npos || !utf8_valid(content))
        return std::nullopt;
    return Bytes(content.begin(), content.end());
}

// The content of a base64 part as the parser decodes it, for the plain form only: lines of the
// alphabet's characters (CRLF or LF between them), padding only at the end, whole groups of four.
// None for anything else, which the parser reads by rules of its own.
std::optional<Bytes> plain_base64_content(std::string_view body) {
    static constexpr auto kValues = [] {
        std::array<std::int8_t, 256> v{};
        v.fill(-1);
        constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < kAlphabet.size(); ++i) v[std::uint8_t(kAlphabet[i])] = std::int8_t(i);
        return v;
    }();
    Bytes out(body.size() / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
    const auto* const end = p + body.size();
    std::uint32_t group = 0;
    int in_group = 0;
    for (; p < end; ++p) {
        // Whole groups at a time while the characters allow: most of a line is read here.
        while (in_group == 0 && end - p >= 4) {
            const std::int8_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]], d = kValues[p[3]];
            if ((a | b | c | d) < 0) break;
            const std::uint32_t g = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
            o[0] = std::uint8_t(g >> 16);
            o[1] = std::uint8_t(g >> 8);
            o[2] = std::uint8_t(g);
            o += 3;
            p += 4;
        }
        if (p == end) break;
        if (const std::int8_t value = kValues[*p]; value >= 0) {
            group = group << 6 | std::uint32_t(value);
            if (++in_group == 4) {
                o[0] = std::uint8_t(group >> 16);
                o[1] = std::uint8_t(group >> 8);
                o[2] = std::uint8_t(group);
                o += 3;
                group = 0;
                in_group = 0;
            }
        } else if (*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n')) {
            continue;
        } else if (*p == '=') {
            break;
        } else {
            return std::nullopt;
        }
    }
    if (p < end) {
        // Padding ends the content, right after the last group's characters; only line ends may follow.
        if (in_group == 2 && end - p >= 2 && p[1] == '=') {
            *o++ = std::uint8_t(group >> 4);
            p += 2;
        } else if (in_group == 3) {
            *o++ = std::uint8_t(group >> 10);
            *o++ = std::uint8_t(group >> 2);
            p += 1;
        } else {
            return std::nullopt;
        }
        for (; p < end; ++p)
            if (*p != '\r' && *p != '\n') return std::nullopt;
    } else if (in_group != 0) {
        return std::nullopt;
    }
    out.resize(std::size_t(o - out.data()));
    return out;
}

// A Content-Type or Content-Disposition value in a plain form that the parser reads as this does: a
// token ("type/subtype" for a type), then "; name=value" parameters, each value a token or a quoted
// string of printable ASCII. Anything else (comments, escapes, encoded words, continued or repeated
// parameters, white space elsewhere than after a semicolon) is left to the parser.
class PlainFieldValue {
public:
    static std::optional<PlainFieldValue> read(std::string_view value, bool type) {
        PlainFieldValue out;
        if (value.find("=?") != std::string_view::npos) return std::nullopt;
        std::size_t at = 0;
        const std::size_t main_end = token_end(value, 0, type);
        if (main_end == 0) return std::nullopt;
        out.main_ = value.substr(0, main_end);
        if (type) {
            const std::size_t slash = out.main_.find('/');
            if (slash == std::string_view::npos || slash == 0 || slash + 1 == out.main_.size() ||
                out.main_.find('/', slash + 1) != std::string_view::npos)
                return std::nullopt;
        }
        at = main_end;
        while (at < value.size()) {
            if (value[at] != ';') return std::nullopt;
            at = value.find_first_not_of(" \t", at + 1);
            if (at == std::string_view::npos) return std::nullopt;  // a trailing semicolon
            const std::size_t name_end = token_end(value, at, false);
            if (name_end == at || name_end >= value.size() || value[name_end] != '=') return std::nullopt;
            const std::string_view name = value.substr(at, name_end - at);
            if (name.find('*') != std::string_view::npos) return std::nullopt;  // RFC 2231: charset, continuations
            std::size_t value_end;
            std::string_view param;
            if (name_end + 1 < value.size() && value[name_end + 1] == '"') {
                const std::size_t close = value.find('"', name_end + 2);
                if (close == std::string_view::npos) return std::nullopt;
                param = value.substr(name_end + 2, close - name_end - 2);
                if (param.empty() || param.front() == ' ' || param.back() == ' ' ||
                    !std::ranges::all_of(param, [](char c) { return c >= ' ' && c < 0x7F && c != '\\'; }))
                    return std::nullopt;
                value_end = close + 1;
            } else {
                value_end = token_end(value, name_end + 1, false);
                if (value_end == name_end + 1) return std::nullopt;
                param = value.substr(name_end + 1, value_end - name_end - 1);
            }
            if (out.count_ == out.params_.size() || out.find(name)) return std::nullopt;
            out.params_[out.count_++] = {name, param};
            at = value_end;
        }
        return out;
    }

    std::string_view main() const { return main_; }
    std::optional<std::string_view> param(std::string_view name) const { return find(name); }

private:
    // Where the token from `at` ends: printable ASCII but for the special characters (a type's slash
    // allowed). A token ends the value, or a semicolon follows it.
    static std::size_t token_end(std::string_view value, std::size_t at, bool slash) {
        constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?= ";
        std::size_t end = at;
        while (end < value.size() && value[end] > ' ' && value[end] < 0x7F &&
               (kSpecials.find(value[end]) == std::string_view::npos || (slash && value[end] == '/')))
            ++end;
        if (end < value.size() && value[end] != ';' && value[end] != '=') return at;
        return end;
    }
    std::optional<std::string_view> find(std::string_view name) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (ascii_iequals(params_[i].first, name)) return params_[i].second;
        return std::nullopt;
    }

    std::string_view main_;
    std::array<std::pair<std::string_view, std::string_view>, 8> params_{};
    std::size_t count_ = 0;
};

struct Outline {
    std::string_view text;
    const MimeLimits& limits;
    MimeMessage& out;
    struct Span {
        std::size_t begin, body, end;  // where the part's header block, its content and the part end
        PartFacts facts;
    };
    std::vector<Span> spans;
    std::vector<std::string_view> boundaries;  // of the open multiparts, innermost last
    std::vector<RawField> fields;              // the header block being read
};

// Where the line of `at` ends (its line feed, or the end of text) and its text without CR.
std::pair<std::size_t, std::string_view> line_at(std::string_view text, std::size_t at) {
    std::size_t feed = text.find('\n', at);
    if (feed == std::string_view::npos) feed = text.size();
    std::size_t stop = feed > at && text[feed - 1] == '\r' ? feed - 1 : feed;
    return {feed, text.substr(at, stop - at)};
}

enum class Delimiter { none, open, close, unclear };

// A line against the open boundaries: a delimiter of the innermost one (trailing blanks allowed), or
// unclear for any other line that starts with "--" and one of them (the parser reads such lines by
// rules of its own: outer delimiters, prefixes).
Delimiter delimiter_of(const Outline& o, std::string_view line) {
    if (!line.starts_with("--")) return Delimiter::none;
    std::string_view rest = line.substr(2);
    bool known = false;
    for (auto b : o.boundaries) known = known || rest.starts_with(b);
    if (!known) return Delimiter::none;
    std::string_view inner = o.boundaries.back();
    if (!rest.starts_with(inner)) return Delimiter::unclear;
    rest.remove_prefix(inner.size());
    bool close = rest.starts_with("--");
    if (close) rest.remove_prefix(2);
    if (rest.find_first_not_of(" \t") != std::string_view::npos) return Delimiter::unclear;
    return close ? Delimiter::close : Delimiter::open;
}

// The part whose header block starts at `at`, its content ending at `end`; for a multipart, its
// parts up to its closing delimiter, `end` then given back past that delimiter's line. False where this
// reading is not sure to see what the parser sees.
bool outline_part(Outline& o, std::size_t at, std::size_t& end, unsigned depth, std::string_view parent_type);

// The sub-parts of the multipart at `self`, its body starting at `at`; gives back the position after
// its closing delimiter line.
std::optional<std::size_t> outline_children(Outline& o, std::uint32_t self, std::size_t at, unsigned depth) {
    // A copy: the part list grows below.
    const std::string& type = o.out.parts[self].content_type;
    const std::string sub = type.substr(type.find('/') + 1);
    std::optional<std::size_t> part_start;
    for (;;) {
        if (at >= o.text.size()) return std::nullopt;  // no closing delimiter
        auto [feed, line] = line_at(o.text, at);
        Delimiter d = delimiter_of(o, line);
        if (d == Delimiter::unclear) return std::nullopt;
        if (d != Delimiter::none) {
            if (part_start) {
                // The line end before a delimiter belongs to the delimiter.
                std::size_t content_end = at;
                if (content_end > *part_start && o.text[content_end - 1] == '\n') --content_end;
                if (content_end > *part_start && o.text[content_end - 1] == '\r') --content_end;
                std::size_t before = o.out.parts.size();
                if (!outline_part(o, *part_start, content_end, depth + 1, sub)) return std::nullopt;
                o.out.parts[self].children.push_back(std::uint32_t(before));
                // A nested multipart ends at its own closing delimiter; its epilogue runs to this one.
                if (content_end > at) return std::nullopt;
            }
            part_start.reset();
            std::size_t next = feed < o.text.size() ? feed + 1 : feed;
            if (d == Delimiter::close) return next;
            part_start = next;
        }
        at = feed + 1;
    }
}

bool outline_part(Outline& o, std::size_t at, std::size_t& end, unsigned depth, std::string_view parent_type) {
    if (depth > o.limits.depth || o.out.parts.size() >= o.limits.parts) return false;
    // One list of fields for the whole reading: a part's are done with before its sub-parts are read.
    std::vector<RawField>& fields = o.fields;
    fields.clear();
    auto body = read_header_block(o.text, at, end, fields);
    if (!body) return false;
    MimePart part;
    part.headers.reserve(fields.size());
    int types = 0, encodings = 0;
    PartFacts facts;
    for (const auto& f : fields) {
        MimeHeader h{std::string(f.name), parser_header_value(o.text.substr(f.raw_begin, f.raw_end - f.raw_begin)),
                     f.raw_begin, f.raw_end};
        if (ascii_iequals(f.name, "Content-Type")) {
            ++types;
            // A media type the parser reads the same from the raw and the decoded value (the parameters
            // are read from the decoded value in either way).
            std::string_view media = std::string_view(h.value).substr(0, h.value.find(';'));
            if (media.find("=?") != std::string_view::npos ||
                !std::ranges::all_of(media, [](char c) { return (c >= ' ' && c < 0x7F) || c == '\t'; }))
                return false;
            // One without a plain "type/subtype" makes the parser choose the part's kind by rules of its own.
            while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
            const std::size_t slash = media.find('/');
            if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size() ||
                media.find_first_of(" \t()<>@,:\\\"[]?=", 0) != std::string_view::npos ||
                media.find('/', slash + 1) != std::string_view::npos)
                return false;
        } else if (ascii_iequals(f.name, "Content-Transfer-Encoding")) {
            ++encodings;
            const std::string_view v = h.value;
            facts.encoding = ascii_iequals(v, "7bit") || ascii_iequals(v, "8bit") || ascii_iequals(v, "binary")
                                 ? PartFacts::Encoding::identity
                                 : ascii_iequals(v, "base64") ? PartFacts::Encoding::base64 : PartFacts::Encoding::other;
        }
        part.headers.push_back(std::move(h));
    }
    if (types > 1) return false;
    if (encodings > 1) facts.encoding = PartFacts::Encoding::other;
    // The type and disposition read in place when both are plain; else by the parser, as the full parse
    // reads them.
    const MimeHeader* type_header = last_header(part.headers, "Content-Type");
    const MimeHeader* disposition_header = last_header(part.headers, "Content-Disposition");
    auto plain_type = type_header ? PlainFieldValue::read(type_header->value, true) : std::nullopt;
    auto plain_disposition = disposition_header ? PlainFieldValue::read(disposition_header->value, false) : std::nullopt;
    std::optional<std::string> boundary;
    if ((!type_header || plain_type) && (!disposition_header || plain_disposition)) {
        if (!type_header && parent_type == "digest") return false;  // an embedded message by default
        part.content_type = plain_type ? ascii_lowered(plain_type->main()) : "text/plain";
        if (plain_disposition) part.disposition = ascii_lowered(plain_disposition->main());
        std::optional<std::string_view> name;
        if (plain_disposition) name = plain_disposition->param("filename");
        if (!name && plain_type) name = plain_type->param("name");
        if (name) part.file_name = std::string(*name);
        if (plain_type) {
            auto charset = plain_type->param("charset");
            facts.utf8 = charset && ascii_iequals(*charset, "utf-8");
            if (auto b = plain_type->param("boundary")) boundary = std::string(*b);
        }
    } else {
        PartHeaders parsed(part.headers);
        if (!parsed.type.p && parent_type == "digest") return false;
        part.content_type = parsed.type.p ? content_type_of(nullptr, parsed) : "text/plain";
        if (parsed.disposition.p)
            if (const char* d = g_mime_content_disposition_get_disposition(parsed.disposition.p)) part.disposition = ascii_lowered(d);
        part.file_name = parsed.file_name();
        if (parsed.type.p) {
            const char* charset = g_mime_content_type_get_parameter(parsed.type.p, "charset");
            facts.utf8 = charset && ascii_iequals(charset, "utf-8");
            if (const char* b = g_mime_content_type_get_parameter(parsed.type.p, "boundary")) boundary = std::string(b);
        }
    }
    const std::string& type = part.content_type;
    const std::uint32_t self = std::uint32_t(o.out.parts.size());
    if (type.starts_with("message/")) return false;
    if (type.starts_with("multipart/")) {
        if (!boundary || boundary->empty()) return false;
        const std::string_view b = *boundary;
        for (auto open : o.boundaries)
            if (open.starts_with(b) || b.starts_with(open)) return false;
        part.kind = PartKind::multipart;
        o.out.parts.push_back(std::move(part));
        o.spans.push_back({at, *body, end, facts});
        o.boundaries.push_back(b);
        auto after = outline_children(o, self, *body, depth);
        o.boundaries.pop_back();
        if (!after) return false;
        end = *after;
        return true;
    }
    part.kind = type.starts_with("text/") ? (type == "text/html" ? PartKind::html : PartKind::text) : PartKind::binary;
    o.out.parts.push_back(std::move(part));
    o.spans.push_back({at, *body, end, facts});
    return true;
}

}  // namespace

std::optional<MimeMessage> read_mime_outline(ByteView raw, const MimeLimits& limits, MimeContents contents, bool* quick) {
    if (quick) *quick = false;
    init_gmime();
    const std::string_view text = as_chars(raw);
    auto outline = [&]() -> std::optional<MimeMessage> {
        // A message that meets a bound, or whose header block or root is not plain, takes the full parse;
        // the cheap checks come first, so that a message that ends there costs little beside that parse.
        if (raw.empty() || raw.size() > limits.decoded / 4) return std::nullopt;
        std::vector<RawField> fields;
        auto body = read_header_block(text, 0, text.size(), fields);
        if (!body) return std::nullopt;
        auto type = std::ranges::find_if(fields.rbegin(), fields.rend(),
                                         [](const RawField& f) { return ascii_iequals(f.name, "Content-Type"); });
        if (type == fields.rend()) return std::nullopt;
        std::string_view type_value = text.substr(type->raw_begin, type->raw_end - type->raw_begin);
        type_value.remove_prefix(std::min(type_value.size(), type_value.find_first_not_of(" \t\r\n")));
        if (!ascii_iequals(type_value.substr(0, 10), "multipart/") && !ascii_iequals(type_value.substr(0, 5), "text/"))
            return std::nullopt;
        if (mime_parser_input_size(raw, limits) < raw.size()) return std::nullopt;
        // The root read as any part: its header block holds the message's own fields too, which the
        // parser would keep apart and part 0 shows merged, in the order of the block.
        MimeMessage out;
        Outline o{text, limits, out, {}, {}, {}};
        std::size_t root_end = text.size();
        if (!outline_part(o, 0, root_end, 0, "mixed") || out.parts.front().kind == PartKind::binary) return std::nullopt;
        read_header_fields(out, true);
        bool decoded = true;
        auto fill = [&](std::uint32_t index, MimePart& part) {
            const auto& [begin, body_start, end, facts] = o.spans[index];
            const std::string_view content = text.substr(body_start, end - body_start);
            if (part.kind == PartKind::text || part.kind == PartKind::html)
                if (auto plain = plain_utf8_content(facts, content)) {
                    part.content = std::move(*plain);
                    return;
                }
            if (part.kind == PartKind::binary && facts.encoding == PartFacts::Encoding::base64)
                if (auto decoded = plain_base64_content(content)) {
                    part.content = std::move(*decoded);
                    return;
                }
            if (index == 0) {
                decoded = false;  // the root: left to the full parse
                return;
            }
            // The part alone through the parser: its content decoded as within the whole message.
            GRef<GMimeStream> part_stream(view_stream(raw.subspan(begin, end - begin)));
            GRef<GMimeParser> part_parser(g_mime_parser_new_with_stream(part_stream.p));
            GRef<GMimeObject> object(g_mime_parser_construct_part(part_parser.p, nullptr));
            if (object.p) part.content = content_of(object.p);
            else decoded = false;
        };
        if (contents == MimeContents::all) {
            // Every leaf's content, each part read alone: no content can reach the decoded bound here
            // (the message is below a quarter of it), so the full parse would keep every part too.
            for (std::uint32_t i = 0; i < out.parts.size() && decoded; ++i)
                if (out.parts[i].kind != PartKind::multipart) fill(i, out.parts[i]);
            classify_message(out, [](std::uint32_t, MimePart&) {});
        } else {
            classify_message(out, fill);
        }
        if (!decoded) return std::nullopt;
        return out;
    };
    if (auto out = outline()) {
        if (quick) *quick = true;
        return out;
    }
    return parse_mime_message(raw, limits, contents);
}


}  // namespace vn::mime
