/*
 * Turns the raw bytes of a message into a flat list of parts, each with its headers, lower-case
 * type, file name and content. GMime parses the bytes into a tree, which add_parts walks depth
 * first, placing a multipart before its children. The same raw buffer goes along through the whole
 * walk, because header positions refer to it. At the end, parse_mime_message merges the message's
 * own headers into part 0.
 */
#include "bridge/mime/mime_message.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

#include "common/ascii.h"

namespace vn::bridge::mime {

namespace {

// GMime must be initialised before its first use and callers may come from several threads, so
// both public functions that use GMime go through here.
void init_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <class T>
struct GRef {
    // May be null, as parse calls can give nothing. The constructor takes over an existing
    // reference without adding one, so objects merely borrowed from GMime must not be wrapped:
    // they would be released twice.
    T* p = nullptr;
    explicit GRef(T* object) : p(object) {}
    ~GRef() {
        if (p) g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
};

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) out += ascii_lower(c);
    return out;
}

Bytes stream_bytes(GMimeStream* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    // Copied because the array belongs to the stream and goes away with it.
    return Bytes(array->data, array->data + array->len);
}

// The raw value's range: from after the colon to the line end that no white space follows.
void find_raw_range(ByteView raw, gint64 offset, MimeHeader& header) {
    // Without a usable position the header keeps its default range.
    if (offset < 0 || std::size_t(offset) >= raw.size()) return;
    std::size_t at = std::size_t(offset);
    while (at < raw.size() && raw[at] != ':') ++at;
    if (at == raw.size()) return;
    std::size_t begin = at + 1, end = begin;
    while (end < raw.size()) {
        // A line end followed by a space or tab is a fold and belongs to the value. For "Subject:
        // a\r\n b\r\nTo: c" at offset 0, begin is 8, the line feed at 11 is passed over and the
        // one at 15 ends the loop. Dropping the carriage return gives the range 8 to 14, with the
        // leading space and the fold still inside.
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
        // GMime counts offsets from the start of the parsed stream, so the whole message is
        // searched even for headers of nested parts.
        find_raw_range(raw, g_mime_header_get_offset(h), header);
        out.push_back(std::move(header));
    }
    return out;
}

// Lower-case "type/subtype" from the last Content-Type header ("octet-stream" for a missing subtype);
// without one, what the parser took the part for.
std::string content_type_of(GMimeObject* object, const std::vector<MimeHeader>& headers) {
    if (const MimeHeader* h = last_header(headers, "Content-Type")) {
        GRef<GMimeContentType> type(g_mime_content_type_parse(nullptr, h->value.c_str()));
        std::string_view value = h->value;
        // Looks only before the first semicolon, since a parameter may contain a slash. "text;
        // name=a/b" therefore counts as having no subtype and ends in "octet-stream", whatever
        // subtype GMime filled in.
        bool has_subtype = value.substr(0, value.find(';')).find('/') != std::string_view::npos;
        if (type.p) {
            const char* sub = g_mime_content_type_get_media_subtype(type.p);
            return lower(g_mime_content_type_get_media_type(type.p)) + "/" +
                   (has_subtype && sub ? lower(sub) : "octet-stream");
        }
    }
    return GMIME_IS_TEXT_PART(object) ? "text/plain" : "application/octet-stream";
}

void add_parts(GMimeObject* object, ByteView raw, std::vector<MimePart>& parts) {
    MimePart part;
    part.headers = headers_of(object, raw);
    part.content_type = content_type_of(object, part.headers);
    if (const MimeHeader* h = last_header(part.headers, "Content-Disposition")) {
        GRef<GMimeContentDisposition> d(g_mime_content_disposition_parse(nullptr, h->value.c_str()));
        if (d.p && g_mime_content_disposition_get_disposition(d.p))
            part.disposition = lower(g_mime_content_disposition_get_disposition(d.p));
    }
    part.file_name = mime_part_file_name(part.headers);

    if (GMIME_IS_MULTIPART(object)) {
        part.kind = PartKind::multipart;
        // Pushed before the recursion, so that a container precedes its children and the root is
        // always part 0, which parse_mime_message relies on.
        parts.push_back(std::move(part));
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        // The child is borrowed from the multipart and needs no GRef.
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
            add_parts(g_mime_multipart_get_part(multipart, i), raw, parts);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        part.kind = PartKind::message;
        // An attached message is not walked: it stays one part whose content is the inner message
        // written out again with CRLF line ends, whatever line ends the input had. With no inner
        // message the content stays empty.
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
            GRef<GMimeStream> out(g_mime_stream_mem_new());
            GMimeFormatOptions* options = g_mime_format_options_new();
            g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), options, out.p);
            g_mime_format_options_free(options);
            part.content = stream_bytes(out.p);
        }
        parts.push_back(std::move(part));
        return;
    }
    // Must be tested before GMIME_IS_PART, because a text part is also a part and would otherwise
    // miss the conversion of its text to UTF-8.
    if (GMIME_IS_TEXT_PART(object)) {
        part.kind = part.content_type == "text/html" ? PartKind::html : PartKind::text;
        if (char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(object))) {
            std::string_view view(text);
            part.content.assign(view.begin(), view.end());
            // The text is a fresh allocation that the caller has to free, unlike the borrowed
            // strings of the header calls.
            g_free(text);
        }
    } else if (GMIME_IS_PART(object)) {
        if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object))) {
            GRef<GMimeStream> out(g_mime_stream_mem_new());
            // Writing the wrapper out undoes the transfer encoding, so the content holds the
            // decoded bytes, for example those behind a Base64 body.
            g_mime_data_wrapper_write_to_stream(content, out.p);
            part.content = stream_bytes(out.p);
        }
    }
    parts.push_back(std::move(part));
}

}  // namespace

// Searches from the end so that the last of several equal headers wins. The pointer leads into the
// vector and is invalid once that changes or is destroyed.
const MimeHeader* last_header(const std::vector<MimeHeader>& headers, std::string_view name) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (ascii_iequals(it->name, name)) return &*it;
    return nullptr;
}

std::optional<std::string> mime_part_file_name(const std::vector<MimeHeader>& headers) {
    init_gmime();
    if (const MimeHeader* h = last_header(headers, "Content-Disposition")) {
        GRef<GMimeContentDisposition> d(g_mime_content_disposition_parse(nullptr, h->value.c_str()));
        if (d.p) {
            if (const char* name = g_mime_content_disposition_get_parameter(d.p, "filename")) return std::string(name);
        }
    }
    // Reached also when a Content-Disposition exists but carries no filename, so the older name
    // parameter still counts.
    if (const MimeHeader* h = last_header(headers, "Content-Type")) {
        GRef<GMimeContentType> type(g_mime_content_type_parse(nullptr, h->value.c_str()));
        if (type.p) {
            if (const char* name = g_mime_content_type_get_parameter(type.p, "name")) return std::string(name);
        }
    }
    return std::nullopt;
}

std::optional<MimeMessage> parse_mime_message(ByteView raw) {
    init_gmime();
    if (raw.empty()) return std::nullopt;
    GRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), raw.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (!message.p) return std::nullopt;
    // Borrowed from the message, which must outlive the walk below.
    GMimeObject* root = g_mime_message_get_mime_part(message.p);
    if (!root) return std::nullopt;

    MimeMessage out;
    add_parts(root, raw, out.parts);
    // The parser keeps the message's own headers apart from those of its root part; part 0 has both, in
    // the order of the header block.
    auto message_headers = headers_of(GMIME_OBJECT(message.p), raw);
    // Exists in any case, since add_parts pushes at least the part it was called with.
    auto& root_headers = out.parts.front().headers;
    root_headers.insert(root_headers.begin(), message_headers.begin(), message_headers.end());
    // With From at 0, Content-Type at 20 and Subject at 50, the insertion gives From, Subject,
    // Content-Type, and sorting by position restores the order of the block. Being stable, it
    // leaves headers with equal positions as inserted, the message's before the root part's.
    std::stable_sort(root_headers.begin(), root_headers.end(),
                     [](const MimeHeader& a, const MimeHeader& b) { return a.raw_begin < b.raw_begin; });
    return out;
}

}  // namespace vn::bridge::mime
