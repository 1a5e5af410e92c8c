/*
 * Works on whole messages as raw bytes, without building a header structure. The Bcc pass walks
 * the header block line by line, one flag carrying the keep-or-drop decision from a field's first
 * line to its folded lines, and then copies the rest in one piece. The other two functions join
 * headers to an entity and draw a boundary from the caller's random source.
 */
#include "secure/composer/submission.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "common/encoding.h"

namespace vn::secure {

namespace {

// The colon is part of the match, so "Bcc-Note:" stays.
bool is_bcc_line(ByteView line) {
    static constexpr std::string_view kName = "bcc:";
    if (line.size() < kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i)
        if (ascii_lower(static_cast<char>(line[i])) != kName[i]) return false;
    return true;
}

}  // namespace

Bytes strip_bcc_header(ByteView message) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    auto end = std::search(message.begin(), message.end(), kEnd.begin(), kEnd.end());
    // The header block keeps the CR LF of its last line; without an empty line, all of it is headers.
    std::size_t header_end = end == message.end() ? message.size() : std::size_t(end - message.begin()) + 2;

    Bytes out;
    out.reserve(message.size());
    bool dropping = false;
    for (std::size_t at = 0; at < header_end;) {
        std::size_t next = at;
        while (next < header_end && message[next] != '\n') ++next;
        if (next < header_end) ++next;  // the line keeps its line feed
        ByteView line = message.subspan(at, next - at);
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        // A folded line takes over the decision of the field above it. In "Bcc: a,\r\n b\r\nTo:
        // c\r\n" the second line goes with the first, and "To" clears the flag.
        if (!continuation) dropping = is_bcc_line(line);
        if (!dropping) out.insert(out.end(), line.begin(), line.end());
        at = next;
    }
    // When there is an empty line, header_end points at it, so the separator survives even if the
    // last header was dropped.
    out.insert(out.end(), message.begin() + header_end, message.end());
    return out;
}

Bytes prepend_mime_version(ByteView outer_headers, std::optional<std::string_view> extra_headers, ByteView entity) {
    static constexpr std::string_view kMimeVersion = "MIME-Version: 1.0\r\n";
    Bytes out;
    out.reserve(outer_headers.size() + (extra_headers ? extra_headers->size() + 2 : 0) + kMimeVersion.size() +
                entity.size());
    out.insert(out.end(), outer_headers.begin(), outer_headers.end());
    if (extra_headers) {
        out.insert(out.end(), extra_headers->begin(), extra_headers->end());
        out.push_back('\r');
        out.push_back('\n');
    }
    out.insert(out.end(), kMimeVersion.begin(), kMimeVersion.end());
    out.insert(out.end(), entity.begin(), entity.end());
    return out;
}

std::string random_boundary(ComposeSources& sources) {
    std::array<std::uint8_t, 16> raw{};
    sources.random_bytes(raw);
    return "vnp-" + hex_encode(raw);
}

}  // namespace vn::secure
