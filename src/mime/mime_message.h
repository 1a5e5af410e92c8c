// The one wrapper around the MIME parser: a message taken apart into a flat list of parts. The order is a
// pre-order walk of the part tree: the root is part 0 and every multipart is followed by its children in
// order; an embedded message is one part, not descended into. Part blob ids and body part objects count
// parts with these indexes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace vn::mime {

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
    std::vector<std::uint32_t> children;  // a multipart's direct sub-parts, as indexes into the list
};

struct MimeAddress {
    std::optional<std::string> name;
    std::string email;  // empty when the parser found none
};
using AddressList = std::vector<MimeAddress>;  // group members listed in place of their group

// A Date header's instant as the sender wrote it: local fields and the zone offset in minutes.
struct MimeDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int offset_minutes = 0;
};

struct MimeMessage {
    std::vector<MimePart> parts;  // never empty
    std::optional<AddressList> from, to, cc, bcc;  // none when the header is absent
    std::optional<std::string> subject;             // decoded
    std::optional<MimeDate> date;
    std::optional<std::string> message_id;               // without angle brackets
    std::optional<std::vector<std::string>> in_reply_to;  // ids without angle brackets; none when absent
    std::optional<std::vector<std::string>> references;
    // Body classification as JMAP mail does it: parts shown as text, as HTML, and the attachments.
    std::vector<std::uint32_t> text_body, html_body, attachments;
    // The first text body part as plain text (an HTML part converted); none without a text body part.
    std::optional<std::string> first_text;
    bool truncated = false;  // a bound of MimeLimits cut the part list short
};

// Bounds against hostile messages. Past one, the parts read so far stay and the message is marked
// truncated: deeper parts, parts past the count, and the part whose decoded content would pass the
// total (with every part after it) are left out.
struct MimeLimits {
    unsigned depth = 64;        // nesting of multiparts below the root
    std::size_t parts = 10000;  // parts in the flat list
    // Decoded content of all parts together. The IMAP layer takes messages of at most 64 MiB; removing
    // a transfer encoding only shrinks content, while charset conversion can grow text up to threefold.
    // This keeps a parsed message's content within the size of the largest message it can come from.
    std::size_t decoded = std::size_t(64) << 20;
};

// The addresses of an address header value; none when it is not an address list at all.
std::optional<AddressList> parse_address_list(std::string_view value);

// Plain text of an HTML document: tags dropped, script and style left out, block ends as line ends,
// the common character references decoded.
std::string html_to_text(std::string_view html);

// Which parts get their content. Decoding every part (attachments, the HTML beside a text part) costs
// as much as the parse itself, and a list of messages needs none of it.
enum class MimeContents {
    all,
    // Only the first text body part, for `first_text`; every other part's content stays empty. The
    // result is otherwise the same as with `all`: taken only while the message is too small for any
    // content to reach the decoded bound, else every part is decoded as with `all`.
    first_text,
};

// How many bytes of the message reach the parser: all of them, unless the message holds more opening
// delimiter lines (of the boundaries it declares) and embedded messages than the part bound can use;
// then it is cut before the first one past that number, so that the parser's own tree stays within the
// bound in memory and time.
std::size_t mime_parser_input_size(ByteView raw, const MimeLimits& limits = {});

// None for input the parser cannot read as a message (empty data, no header block). A message cut for
// the parser is marked truncated.
std::optional<MimeMessage> parse_mime_message(ByteView raw, const MimeLimits& limits = {},
                                              MimeContents contents = MimeContents::all);

// The same message as parse_mime_message with these contents gives, read without the parser's whole
// tree: a multipart message whose header blocks and delimiters are plain is walked by a reader of ours,
// the parser seeing only the root's header block and each part whose content is needed (alone; a text
// part declared UTF-8 and sent as it is needs none); any other message takes the full parse. `quick`,
// when given, tells which way it went.
std::optional<MimeMessage> read_mime_outline(ByteView raw, const MimeLimits& limits = {},
                                             MimeContents contents = MimeContents::first_text, bool* quick = nullptr);

// The "filename" parameter of the last Content-Disposition header, when that header parses and has one;
// else the "name" parameter of the last Content-Type header, when that parses; else none. Values come
// decoded (RFC 2231 and RFC 2047 forms).
std::optional<std::string> mime_part_file_name(const std::vector<MimeHeader>& headers);

// The last header of that name (ASCII case ignored), none without one.
const MimeHeader* last_header(const std::vector<MimeHeader>& headers, std::string_view name);

}  // namespace vn::mime
