// The one wrapper around the MIME parser: a message taken apart into a flat list of parts. The order is a
// pre-order walk of the part tree: the root is part 0 and every multipart is followed by its children in
// order; an embedded message is one part, not descended into. Part blob ids and body part objects count
// parts with these indexes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace vn::bridge::mime {

struct MimeHeader {
    std::string name;
    std::string value;          // unfolded; RFC 2047 decoded for unstructured headers such as Subject
    std::size_t raw_begin = 0;  // the raw value's bytes in the message: after the colon, folds included,
    std::size_t raw_end = 0;    // without the line end that closes the header
};

enum class PartKind {
    multipart,  // a container: no content of its own
    text,       // text/* other than HTML: content converted to UTF-8 from its charset
    html,       // text/html: content converted to UTF-8
    message,    // message/rfc822: content is the embedded message's bytes
    binary,     // anything else: content with its transfer encoding removed
};

struct MimePart {
    std::vector<MimeHeader> headers;  // in message order
    PartKind kind = PartKind::binary;
    std::string content_type;                // part_content_type: lower-case "type/subtype"
    std::optional<std::string> disposition;  // the last Content-Disposition's value, lower-cased
    std::optional<std::string> file_name;    // mime_part_file_name
    Bytes content;
};

struct MimeMessage {
    std::vector<MimePart> parts;  // never empty
};

// None for input the parser cannot read as a message (empty data, no header block).
std::optional<MimeMessage> parse_mime_message(ByteView raw);

// The "filename" parameter of the last Content-Disposition header, when that header parses and has one;
// else the "name" parameter of the last Content-Type header, when that parses; else none. Values come
// decoded (RFC 2231 and RFC 2047 forms).
std::optional<std::string> mime_part_file_name(const std::vector<MimeHeader>& headers);

// The last header of that name (ASCII case ignored), none without one.
const MimeHeader* last_header(const std::vector<MimeHeader>& headers, std::string_view name);

}  // namespace vn::bridge::mime
