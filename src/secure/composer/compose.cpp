/*
 * Turns a JMAP Email JSON object into message bytes in three steps: header fields are collected as
 * finished lines, bodies and attachments are built into a tree of parts, and both are then
 * appended to one string. Loosely typed input mostly yields an empty list or none instead of an
 * error, which leaves failure to attachments and raw header properties. The tree is written depth
 * first. Its root puts its own Content-Type into the message header, so no blank line may come
 * between the header lines and the root. Time, tokens and host name come from the ComposeSources
 * passed in.
 */
#include "secure/composer/compose.h"

#include <fmt/format.h>

#include <chrono>

#include "common/ascii.h"
#include "secure/composer/transfer_encoding.h"

namespace vn::secure {

namespace {


// RFC 5322 ftext: printable US-ASCII but the colon, at least one.
bool is_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c < 33 || c > 126 || c == ':') return false;
    return true;
}

// RFC 2045 token: US-ASCII without space, controls and tspecials.
bool is_mime_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 32 || c >= 127) return false;
        if (std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

bool is_media_type(std::string_view type) {
    // Splits at the first slash only. "a/b/c" leaves "b/c" as the subtype, which fails because a
    // slash is no token character. "text/plain; charset=utf-8" fails too, on the semicolon and the
    // space, so a type with parameters is refused as a whole.
    auto slash = type.find('/');
    return slash != std::string_view::npos && is_mime_token(type.substr(0, slash)) &&
           is_mime_token(type.substr(slash + 1));
}

// What may stand between angle brackets: no controls, white space, "<" or ">", which would end the
// brackets or the header line early.
bool fits_in_angle_brackets(std::string_view s) {
    for (unsigned char c : s)
        if (ascii_control(c) || c == ' ' || c == '<' || c == '>') return false;
    return true;
}

// A raw value is written unchanged, so every line break in it must be a fold (a line end followed by
// white space); a bare LF is written as CR LF. None for anything that would start a header of its own.
std::optional<std::string> raw_header_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    // The bounds check lets callers ask about a position past the end: a line break at the very
    // end of the value has no blank after it and is refused.
    auto blank_at = [&](std::size_t i) { return i < v.size() && (v[i] == ' ' || v[i] == '\t'); };
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == '\0') return std::nullopt;
        if (c == '\r') {
            // "a\r\n b" passes and "a\r\nb" does not, because "b" would begin a new header line. A
            // CR without its LF is refused as well. The extra step of i below skips the LF, which
            // would otherwise be written a second time by the next branch.
            if (i + 1 >= v.size() || v[i + 1] != '\n' || !blank_at(i + 2)) return std::nullopt;
            out += "\r\n";
            ++i;
        } else if (c == '\n') {
            if (!blank_at(i + 1)) return std::nullopt;
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<MailAddress> address_list(const json& email, std::string_view key) {
    std::vector<MailAddress> out;
    if (!email.is_object()) return out;
    auto it = email.find(key);
    if (it == email.end() || !it->is_array()) return out;
    // An entry that cannot be read is dropped without failing the list; the others keep their
    // order.
    for (const auto& entry : *it)
        if (auto a = read_address_object(entry)) out.push_back(std::move(*a));
    return out;
}

std::vector<std::string> message_ids(const json& email, std::string_view key) {
    std::vector<std::string> out;
    if (!email.is_object()) return out;
    auto it = email.find(key);
    if (it == email.end() || !it->is_array()) return out;
    for (const auto& id : *it)
        if (id.is_string() && fits_in_angle_brackets(id.get_ref<const std::string&>()))
            out.push_back(id.get<std::string>());
    return out;
}

std::string format_date(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounding is downwards, not towards zero, so times before 1970 keep a time of day from 0 to
    // 23 hours: one second before the epoch gives "Wed, 31 Dec 1969 23:59:59 +0000". The clock is
    // read as UTC, which is why the zone is fixed.
    auto secs = floor<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    return fmt::format("{}, {} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday{day}.c_encoding()],
                       unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The name is kept beside the finished line so that compose_message can later tell which fields
// are already there.
struct Header {
    std::string name;
    std::string line;  // folded, with its CR LF
};

// A node of the message tree. Leaves use header_lines and one of text or bytes; a multipart node
// uses media_type and parts, and write_part makes its Content-Type itself because the boundary is
// not known before then.
struct Part {
    enum class Kind { text, bytes, multipart };
    Kind kind = Kind::text;
    std::vector<std::string> header_lines;  // leaves: written before the transfer encoding line
    std::string text;                        // Kind::text
    ByteView bytes;                          // Kind::bytes, owned by the caller's map
    bool encode_as_text = true;              // step through the 7bit / quoted-printable / base64 choice
    ContentRules rules = ContentRules::text;
    std::string media_type;                  // Kind::multipart
    std::vector<Part> parts;                 // Kind::multipart

    // For a multipart node this is the empty default view, which size_hint relies on. For text the
    // view points into this very part, so it must not be kept across a move or change of the part.
    ByteView content() const { return kind == Kind::text ? as_bytes(text) : bytes; }
};

Part text_part(std::string_view media_type, std::string text) {
    Part p;
    p.header_lines.push_back(fold_header("Content-Type", parameterized_value(media_type, {{"charset", "utf-8"}})));
    p.text = std::move(text);
    return p;
}

Part multipart(std::string media_type, std::vector<Part> parts) {
    Part p;
    p.kind = Part::Kind::multipart;
    p.media_type = std::move(media_type);
    p.parts = std::move(parts);
    return p;
}

// The part only refers to the bytes in blobs, so the map must stay alive and unchanged until the
// part has been written.
Result<Part> attachment_part(const json& entry, const AttachmentBlobs& blobs) {
    auto blob_id = json_string(entry, "blobId");
    if (!blob_id) return fail_coded(ErrorKind::invalid, kComposeError, kAttachmentWithoutId);
    auto found = blobs.find(*blob_id);
    if (found == blobs.end()) return fail_coded(ErrorKind::invalid, kComposeError, kAttachmentMissing);
    auto type = json_string(entry, "type");
    // A missing or malformed type does not fail the attachment. It falls back to the general
    // binary type, which also leads to base64 below.
    std::string media_type = type && is_media_type(*type) ? *type : "application/octet-stream";
    std::string name = json_string(entry, "name").value_or("Anhang");
    bool inline_part = json_string(entry, "disposition") == "inline";

    Part p;
    p.kind = Part::Kind::bytes;
    p.bytes = found->second;
    p.header_lines.push_back(fold_header("Content-Type", {{media_type, 0, false}}));
    if (inline_part) {
        std::string id;
        // An inline part without a "cid" is identified by its name. Control characters are dropped
        // because this line is put together by hand, without fold_header, and a line break in it
        // would end the header early.
        for (char c : json_string(entry, "cid").value_or(name))
            if (!ascii_control(static_cast<unsigned char>(c))) id += c;
        p.header_lines.push_back("Content-Disposition: inline\r\n");
        p.header_lines.push_back("Content-ID: <" + id + ">\r\n");
    } else {
        p.header_lines.push_back(
            fold_header("Content-Disposition", parameterized_value("attachment", {{"filename", name}})));
    }
    // Other media types skip the choice of encoding and go out as base64.
    p.encode_as_text = media_type.size() >= 5 && ascii_iequals(std::string_view(media_type).substr(0, 5), "text/");
    // Text rules only for text: other bytes go out exactly as they are.
    p.rules = inline_part && p.encode_as_text ? ContentRules::text : ContentRules::binary;
    return p;
}

void write_part(std::string& out, const Part& part, ComposeSources& sources) {
    if (part.kind == Part::Kind::multipart) {
        // Each multipart node takes its own token, so an inner boundary differs from the outer
        // one. A token from format_unique_token has at most 16 + 1 + 16 + 1 + 16 = 50 characters,
        // within the 70 that MIME allows for a boundary.
        std::string boundary = sources.unique_token('_');
        out += fold_header("Content-Type", parameterized_value(part.media_type, {{"boundary", boundary}}));
        out += "\r\n";
        for (const auto& sub : part.parts) {
            // The CR LF before the dashes belongs to the delimiter, not to the part before it, so
            // a part's content ends exactly where its encoded bytes end.
            out += "\r\n--" + boundary + "\r\n";
            write_part(out, sub, sources);
        }
        out += "\r\n--" + boundary + "--\r\n";
        return;
    }
    for (const auto& line : part.header_lines) out += line;
    // The same rules go into the choice and into append_encoded, so that the bytes written match
    // the encoding named in the header.
    auto encoding = part.encode_as_text ? choose_transfer_encoding(part.content(), part.rules) : TransferEncoding::base64;
    out += "Content-Transfer-Encoding: ";
    out += transfer_encoding_name(encoding);
    out += "\r\n\r\n";
    append_encoded(out, part.content(), encoding, part.rules);
}

std::size_t size_hint(const Part& part) {
    // Base64 turns three bytes into four, so 3000 bytes count as 512 + 4000. This is only a
    // reservation: a low guess costs a reallocation, not correctness.
    std::size_t n = 512 + part.content().size() * 4 / 3;
    for (const auto& sub : part.parts) n += size_hint(sub);
    return n;
}

}  // namespace

std::optional<MailAddress> read_address_object(const json& value) {
    auto email = json_string(value, "email");
    if (!email || !fits_in_angle_brackets(*email)) return std::nullopt;
    MailAddress a;
    a.email = std::move(*email);
    auto name = json_string(value, "name");
    if (name && !name->empty()) a.name = std::move(*name);
    return a;
}

std::optional<std::string> body_value_of_part(const json& email, std::string_view list) {
    if (!email.is_object()) return std::nullopt;
    auto parts = email.find(list);
    // The check for an empty list must come before the access to element 0 below. Later entries of
    // the list are not looked at.
    if (parts == email.end() || !parts->is_array() || parts->empty()) return std::nullopt;
    auto part_id = json_string((*parts)[0], "partId");
    if (!part_id) return std::nullopt;
    auto values = email.find("bodyValues");
    if (values == email.end() || !values->is_object()) return std::nullopt;
    auto entry = values->find(*part_id);
    if (entry == values->end()) return std::nullopt;
    return json_string(*entry, "value");
}

Result<Bytes> compose_message(const json& email, const AttachmentBlobs& blobs, ComposeSources& sources) {
    std::vector<Header> headers;
    auto add = [&](std::string name, const HeaderValue& value) {
        // The line is made first, since the name is moved away in the next statement.
        std::string line = fold_header(name, value);
        headers.push_back({std::move(name), std::move(line)});
    };

    // From and Subject are added even when they have no content, while the fields in the two loops
    // are left out when their list is empty.
    add("From", address_list_value(address_list(email, "from")));
    for (auto [name, key] : {std::pair{"To", "to"}, {"Cc", "cc"}, {"Bcc", "bcc"}, {"Reply-To", "replyTo"}}) {
        auto list = address_list(email, key);
        if (!list.empty()) add(name, address_list_value(list));
    }
    add("Subject", text_value(json_string(email, "subject").value_or("")));
    for (auto [name, key] : {std::pair{"In-Reply-To", "inReplyTo"}, {"References", "references"}}) {
        auto ids = message_ids(email, key);
        if (!ids.empty()) add(name, message_id_list_value(ids));
    }

    if (email.is_object()) {
        // json keeps members in byte order of their names: the headers follow in that order.
        for (const auto& [key, value] : email.items()) {
            if (key.size() < 7 || key.compare(0, 7, "header:") != 0) continue;
            std::string_view rest = std::string_view(key).substr(7);
            // The name ends at the next colon, so "header:X-Test:asText" gives "X-Test"; what
            // follows that colon is ignored.
            std::string name(rest.substr(0, rest.find(':')));
            std::string lower;
            for (char c : name) lower += ascii_lower(c);
            // Names with this prefix, in any letter case, and values that are not strings are
            // passed over before validation, so they cannot make the message fail.
            if (lower.starts_with("x-varnelo") || !value.is_string()) continue;
            auto raw = raw_header_value(value.get_ref<const std::string&>());
            if (!is_field_name(name) || !raw) return fail_coded(ErrorKind::invalid, kComposeError, kInvalidHeader);
            headers.push_back({name, name + ": " + *raw + "\r\n"});
        }
    }

    // A body that is present but empty still makes a part; only a missing one leaves its optional
    // unset.
    std::optional<Part> text, html;
    if (auto body = body_value_of_part(email, "textBody")) text = text_part("text/plain", std::move(*body));
    if (auto body = body_value_of_part(email, "htmlBody")) html = text_part("text/html", std::move(*body));

    std::vector<Part> attachments;
    if (email.is_object()) {
        auto list = email.find("attachments");
        if (list != email.end() && list->is_array()) {
            for (const auto& entry : *list) {
                auto part = attachment_part(entry, blobs);
                if (!part) return std::unexpected(part.error());
                attachments.push_back(std::move(*part));
            }
        }
    }

    Part root;
    // With attachments the root is multipart/mixed, even for a single attachment without a body.
    // Text, HTML and one PDF give mixed(alternative(plain, html), pdf). Plain text stands before
    // HTML because readers take the last alternative they can show as the best.
    if (!attachments.empty()) {
        std::vector<Part> parts;
        if (text && html)
            parts.push_back(multipart("multipart/alternative", {std::move(*text), std::move(*html)}));
        else if (text || html)
            parts.push_back(std::move(text ? *text : *html));
        for (auto& a : attachments) parts.push_back(std::move(a));
        root = multipart("multipart/mixed", std::move(parts));
    } else if (text && html) {
        root = multipart("multipart/alternative", {std::move(*text), std::move(*html)});
    } else if (text || html) {
        root = std::move(text ? *text : *html);
    } else {
        // Without any body or attachment the message still gets a text part, holding one line end.
        root = text_part("text/plain", "\n");
    }

    // Lets a field supplied through a "header:" property, spelled exactly like this, take the
    // place of the generated one.
    auto has = [&](std::string_view name) {
        for (const auto& h : headers)
            if (h.name == name) return true;
        return false;
    };
    std::string out;
    out.reserve(size_hint(root) + 1024);
    for (const auto& h : headers) out += h.line;
    if (!has("Message-ID")) out += "Message-ID: <" + sources.unique_token('.') + "@" + sources.host_name() + ">\r\n";
    if (!has("Date")) out += "Date: " + format_date(sources.now()) + "\r\n";
    if (!has("MIME-Version")) out += "MIME-Version: 1.0\r\n";
    // Must follow directly on the header lines: the root adds its content headers and the blank
    // line that ends the header.
    write_part(out, root, sources);
    return Bytes(out.begin(), out.end());
}

}  // namespace vn::secure
