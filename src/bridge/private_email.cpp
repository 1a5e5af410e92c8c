/*
 * Turns one message fetched over IMAP into a JMAP Email object. write_jmap_email parses the raw
 * bytes, works out the thread id and passes both to write_email_members, which writes the selected
 * members straight to the JsonWriter, so the order of its statements is the order of the output.
 * Members that need the parsed message are left out when parsing fails, while those taken from the
 * fetch data, such as the flags, the folder and the size, are still written. imap_to_jmap_email
 * runs the same path into a buffer and reads the text back as a json value. Parts are named by
 * their index in the parsed message, and that index also goes into their blob ids.
 */
#include "bridge/private_email.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "bridge/private_mailboxes.h"
#include "common/ascii.h"
#include "common/utf8.h"

namespace vn::bridge {


namespace {

// A view of the same bytes, not a copy, so the bytes must outlive it. Nothing is checked here:
// callers that write the text to JSON test it with utf8_valid first.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unicode white space in UTF-8: ASCII white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Gives its length in bytes, 0 when none starts at `i`.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // `i` must be below s.size(), as this byte is read without a check.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return 1;
    // Past the end this gives 0, which matches none of the trailing bytes below, so a sequence cut
    // off at the end of the text is not taken for white space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

void write_text_or_null(JsonWriter& out, const std::optional<std::string>& text) {
    if (text) out.string(*text);
    else out.null();
}

}  // namespace

// Runs of white space become one space and those at both ends vanish: "  a \n b " gives "a b". The
// limit of 256 counts characters, not bytes, so the result can be longer than 256 bytes.
std::string preview_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < 256;) {
        if (std::size_t w = white_space_at(text, i)) {
            // A run is only noted here and written once another character follows, which is how
            // white space at the end is dropped. While `out` is empty nothing is noted, which
            // drops it at the start.
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
            // The joining space counts as a character too. When it is the 256th, the loop must end
            // here or the next character would exceed the limit.
            if (++characters == 256) break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The length comes from the high bits of the first byte: 0xC3 >> 5 is 6, so two bytes, and
        // 0xE2 >> 4 is 0xE, so three. A byte that cannot start a sequence is copied alone as one
        // character; the bytes that follow a first byte are not checked.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off at the end of the text is shortened to what is there, so `i` cannot
        // pass text.size().
        n = std::min(n, text.size() - i);
        out.append(text.substr(i, n));
        i += n;
        ++characters;
    }
    return out;
}

// The local time with its offset, "Z" for an offset of zero. An offset of -330 minutes is written
// as "-05:30": 330 / 60 is 5 and 330 % 60 is 30.
std::string format_sent_at(const mime::MimeDate& d) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", d.year % 10000, d.month, d.day, d.hour, d.minute,
                  d.second);
    std::string out = buffer;
    if (d.offset_minutes == 0) return out + "Z";
    // The sign is taken off first, because the remainder of a negative number is negative in C++
    // and would print a second minus sign in the minutes.
    int offset = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", d.offset_minutes < 0 ? '-' : '+', offset / 60 % 100, offset % 60);
    return out + buffer;
}

namespace {

void write_body_part(JsonWriter& out, std::string_view email_id, std::uint32_t index, const mime::MimePart& part) {
    // The members in byte order of their names, as a tree of them is written.
    char digits[12];
    // Twelve characters hold any 32-bit index (ten digits at most), so the error code needs no
    // look.
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
    const std::string_view number(digits, std::size_t(end - digits));
    std::string blob_id;
    blob_id.reserve(email_id.size() + 1 + number.size());
    // The form "<email id>~<index>" is the one read_attachment_blob takes for a part, so the two
    // must change together.
    blob_id.append(email_id).append("~").append(number);
    out.open_object().key("blobId").string(blob_id).key("cid");
    if (const mime::MimeHeader* h = mime::last_header(part.headers, "Content-ID"); h && utf8_valid(h->value)) {
        std::string_view value = h->value;
        // Angle brackets are stripped at both ends: "<logo>" gives "logo". A value of nothing but
        // brackets, or an empty one, gives an empty string, whereas a missing or badly encoded
        // header gives null.
        std::size_t begin = value.find_first_not_of("<>"), last = value.find_last_not_of("<>");
        out.string(begin == std::string_view::npos ? std::string_view() : value.substr(begin, last - begin + 1));
    } else {
        out.null();
    }
    out.key("disposition");
    write_text_or_null(out, part.disposition);
    out.key("name");
    write_text_or_null(out, part.file_name);
    out.key("partId").string(number);
    out.key("size").number(part.kind == mime::PartKind::multipart ? 0 : part.content.size());
    out.key("type").string(part.content_type).close_object();
}

void write_body_parts(JsonWriter& out, const std::vector<std::uint32_t>& indexes, std::string_view email_id,
                      const mime::MimeMessage& message) {
    out.open_array();
    for (std::uint32_t index : indexes)
        if (index < message.parts.size()) write_body_part(out, email_id, index, message.parts[index]);
    out.close_array();
}

void write_address_list(JsonWriter& out, const std::optional<mime::AddressList>& addresses) {
    // No list at all is null, but a list without entries is written as an empty array.
    if (!addresses) {
        out.null();
        return;
    }
    out.open_array();
    for (const auto& a : *addresses) {
        out.open_object().key("email").string(a.email).key("name");
        write_text_or_null(out, a.name);
        out.close_object();
    }
    out.close_array();
}

}  // namespace

std::vector<std::string> imap_flag_names(const std::vector<imap::Value>& attributes) {
    static constexpr std::string_view kSystem[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
    std::vector<std::string> out;
    // The attributes alternate between name and value, hence the step of two; a last name without
    // a value is left out.
    for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
        if (!attributes[i].is_atom("FLAGS") || attributes[i + 1].kind != imap::Value::Kind::list) continue;
        for (const auto& flag : attributes[i + 1].items) {
            // "\*" is no flag of a message: in IMAP it says that a client may create new keywords.
            if (flag.kind != imap::Value::Kind::atom || flag.text == "\\*") continue;
            std::string name = flag.text;
            for (auto system : kSystem)
                if (name == system) name = std::string(system);
            out.push_back(std::move(name));
        }
    }
    return out;
}

namespace {

// The members an Email/get selects. Members the selection drops are not built at all (the result is
// the same): asked by a look along the few names asked, with no set of them made for every message.
class EmailSelection {
public:
    // A null pointer or a value that is no array means no selection, so everything is wanted. Only
    // the pointer is kept, so the json must outlive this object.
    explicit EmailSelection(const json* properties) : properties_(properties && properties->is_array() ? properties : nullptr) {}
    bool selecting() const { return properties_ != nullptr; }
    bool operator()(std::string_view name) const {
        // The id is part of the answer whether it was asked for or not.
        if (!properties_ || name == "id") return true;
        return std::ranges::any_of(*properties_, [&](const json& entry) {
            return entry.is_string() && entry.get_ref<const std::string&>() == name;
        });
    }
    const json* properties() const { return properties_; }

private:
    const json* properties_;
};

// The IMAP flags as keywords: the system flags by their JMAP names, \Recent and \Deleted not at all;
// each once, in byte order.
void write_keywords(JsonWriter& out, const std::vector<std::string>& flags) {
    // The views point to literals or into `flags`, not to the lowered copy, which ends with each
    // turn of the loop. A keyword of the user's own therefore also keeps its letter case.
    std::vector<std::string_view> keywords;
    keywords.reserve(flags.size());
    for (const auto& flag : flags) {
        std::string lowered;
        for (char c : flag) lowered += ascii_lower(c);
        if (lowered == "\\seen") keywords.push_back("$seen");
        else if (lowered == "\\answered") keywords.push_back("$answered");
        else if (lowered == "\\flagged") keywords.push_back("$flagged");
        else if (lowered == "\\draft") keywords.push_back("$draft");
        else if (lowered != "\\recent" && lowered != "\\deleted") keywords.push_back(flag);
    }
    // unique removes only equal neighbours, so the sort must come first. Duplicates do occur:
    // "\Seen" together with a plain "$seen" gives "$seen" twice.
    std::ranges::sort(keywords);
    auto [last, end] = std::ranges::unique(keywords);
    keywords.erase(last, end);
    out.open_object();
    for (auto keyword : keywords) out.key(keyword).boolean(true);
    out.close_object();
}

// A thread is named after the first message of its conversation: the first reference, else the message
// replied to, else the message itself.
std::string thread_of(const mime::MimeMessage& m) {
    // With the references "a b" and a reply to "b", the root is "a", the same text that the
    // message "a" gives for itself if it has neither header, so both hash to one thread id.
    std::string root;
    if (m.references && !m.references->empty() && !m.references->front().empty()) root = m.references->front();
    else if (m.in_reply_to && !m.in_reply_to->empty()) root = m.in_reply_to->front();
    else if (m.message_id) root = *m.message_id;
    return short_hash_id('t', root);
}

void write_id_list(JsonWriter& out, const std::optional<std::vector<std::string>>& ids) {
    // An empty list is written as null here, unlike in write_address_list.
    if (!ids || ids->empty()) {
        out.null();
        return;
    }
    out.open_array();
    for (const auto& id : *ids) out.string(id);
    out.close_array();
}

// The text of the HTML and plain bodies by part, those whose text is valid UTF-8; keyed by the part's
// number as text, so in the byte order of those texts.
void write_body_values(JsonWriter& out, const mime::MimeMessage& m) {
    // Sorted by the text of the number, so "10" comes before "2". A part can be in both the HTML
    // and the plain body; as its pairs are then equal, unique leaves one and the key is not
    // written twice.
    std::vector<std::pair<std::string, std::uint32_t>> shown;
    auto add_value = [&](std::uint32_t index) {
        if (index >= m.parts.size()) return;
        const auto& part = m.parts[index];
        if (part.kind == mime::PartKind::multipart) return;
        // Only valid text gets in, which is why isEncodingProblem can be a fixed false below.
        if (!utf8_valid(as_text(part.content))) return;
        shown.emplace_back(std::to_string(index), index);
    };
    for (auto index : m.html_body) add_value(index);
    for (auto index : m.text_body) add_value(index);
    std::ranges::sort(shown);
    auto [last, end] = std::ranges::unique(shown);
    shown.erase(last, end);
    out.open_object();
    for (const auto& [key, index] : shown)
        out.key(key)
            .open_object()
            .key("isEncodingProblem")
            .boolean(false)
            .key("isTruncated")
            .boolean(false)
            .key("value")
            .string(as_text(m.parts[index].content))
            .close_object();
    out.close_object();
}

// A "header:Name" property: the last such header's raw value, its folding white space at both ends
// trimmed; null for a name that is no plain field name, for a missing header and for one that is not
// valid UTF-8.
void write_raw_header_value(JsonWriter& out, std::string_view property, const std::vector<mime::MimeHeader>& headers,
                            const Bytes& raw) {
    // 7 is the length of "header:", which header_properties has made sure of. Anything after a
    // second colon is cut off: "header:Subject:asRaw" looks up "Subject", while the member keeps
    // the full name asked for.
    std::string_view name = property.substr(7);
    name = name.substr(0, name.find(':'));
    bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    const mime::MimeHeader* h = plain ? mime::last_header(headers, name) : nullptr;
    // The two offsets count from the start of `raw`, so it must be the very bytes that were
    // parsed. They are checked before the subtraction and the substr below.
    if (!h || h->raw_end < h->raw_begin || h->raw_end > raw.size()) {
        out.null();
        return;
    }
    std::string_view text = as_text(raw).substr(h->raw_begin, h->raw_end - h->raw_begin);
    if (!utf8_valid(text)) {
        out.null();
        return;
    }
    std::size_t begin = 0, end = text.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    out.string(text.substr(begin, end - begin));
}

// The "header:" properties asked, each once, in byte order.
std::vector<std::string_view> header_properties(const json* properties) {
    // The views point into the strings of `properties`, which must stay unchanged while the names
    // are in use.
    std::vector<std::string_view> names;
    if (!properties) return names;
    for (const auto& entry : *properties)
        if (entry.is_string() && entry.get_ref<const std::string&>().starts_with("header:"))
            names.push_back(entry.get_ref<const std::string&>());
    std::ranges::sort(names);
    auto [last, end] = std::ranges::unique(names);
    names.erase(last, end);
    return names;
}

// The members, in byte order of their names (the order of a tree of them); those that need the message
// only when it was read.
void write_email_members(JsonWriter& out, const ImapMessageData& message, const EmailSelection& want,
                         const mime::MimeMessage* m, const std::string* thread) {
    // The writer keeps the order of the calls, so a new member belongs at its place in byte order.
    // `m` is null when the message did not parse; when it is set, `thread` must be set too and
    // `parts` must hold at least one part, as its first is read unchecked.
    const std::string_view id = message.email_id;
    if (m && want("attachments")) write_body_parts(out.key("attachments"), m->attachments, id, *m);
    if (m && want("bcc")) write_address_list(out.key("bcc"), m->bcc);
    if (want("blobId")) out.key("blobId").string(id);
    if (m && want("bodyStructure")) {
        // The structure is flat: the type of the first part on top and, below it, each part that
        // is no multipart, whatever its depth in the message.
        out.key("bodyStructure").open_object().key("subParts").open_array();
        for (std::uint32_t i = 0; i < m->parts.size(); ++i)
            if (m->parts[i].kind != mime::PartKind::multipart) write_body_part(out, id, i, m->parts[i]);
        out.close_array().key("type").string(m->parts.front().content_type).close_object();
    }
    if (m && want("bodyValues")) write_body_values(out.key("bodyValues"), *m);
    if (m && want("cc")) write_address_list(out.key("cc"), m->cc);
    if (m && want("from")) write_address_list(out.key("from"), m->from);
    if (m && want("hasAttachment"))
        out.key("hasAttachment").boolean(std::ranges::any_of(m->attachments, [&](std::uint32_t index) {
            // A part without a disposition counts as an attachment, since an empty optional
            // differs from "inline".
            return index < m->parts.size() && m->parts[index].disposition != "inline";
        }));
    // Without a selection there are no header names to go by, so none are written. Their place is
    // between "hasAttachment" and "htmlBody", as "ha" < "he" < "ht".
    if (m && want.selecting())
        for (std::string_view property : header_properties(want.properties()))
            write_raw_header_value(out.key(property), property, m->parts.front().headers, message.raw);
    if (m && want("htmlBody")) write_body_parts(out.key("htmlBody"), m->html_body, id, *m);
    out.key("id").string(id);
    if (m && want("inReplyTo")) write_id_list(out.key("inReplyTo"), m->in_reply_to);
    if (want("keywords")) write_keywords(out.key("keywords"), message.flags);
    // The message is fetched from one folder, so the object has a single key, the hashed id of
    // that folder.
    if (want("mailboxIds")) out.key("mailboxIds").open_object().key(short_hash_id('b', message.folder)).boolean(true).close_object();
    if (m && want("messageId")) {
        out.key("messageId");
        if (m->message_id) out.open_array().string(*m->message_id).close_array();
        else out.null();
    }
    if (m && want("preview")) out.key("preview").string(m->first_text ? preview_text(*m->first_text) : std::string());
    if (want("receivedAt")) write_text_or_null(out.key("receivedAt"), message.received);
    if (m && want("references")) write_id_list(out.key("references"), m->references);
    if (m && want("replyTo")) {
        out.key("replyTo");
        // Unlike the other address fields, this one is parsed here from the headers of the first
        // part, and only when asked for.
        if (const mime::MimeHeader* h = mime::last_header(m->parts.front().headers, "Reply-To"))
            write_address_list(out, mime::parse_address_list(h->value));
        else
            out.null();
    }
    if (m && want("sentAt")) {
        out.key("sentAt");
        if (m->date) out.string(format_sent_at(*m->date));
        else out.null();
    }
    if (want("size")) out.key("size").number(message.size);
    if (m && want("subject")) write_text_or_null(out.key("subject"), m->subject);
    if (m && want("textBody")) write_body_parts(out.key("textBody"), m->text_body, id, *m);
    if (m && want("threadId")) out.key("threadId").string(*thread);
    if (m && want("to")) write_address_list(out.key("to"), m->to);
}

}  // namespace

void write_jmap_email(JsonWriter& out, const ImapMessageData& message, const json* properties,
                      std::optional<std::string>* thread_id) {
    // The selection keeps `properties` by pointer, so it has to stay valid until the object is
    // closed.
    const EmailSelection want(properties);
    // Without a member that shows parts, only the first text part's content (for the preview) is read;
    // either way without the parser's whole tree where the message allows.
    const bool shows_parts = !want.selecting() || std::ranges::any_of(std::initializer_list<std::string_view>{
                                                      "attachments", "htmlBody", "textBody", "bodyStructure", "bodyValues"},
                                                      want);
    auto parsed = mime::read_mime_outline(message.raw, {}, shows_parts ? mime::MimeContents::all : mime::MimeContents::first_text);
    // Cleared first, so that the caller finds no thread id, rather than one from an earlier
    // message, when the bytes do not parse.
    if (thread_id) thread_id->reset();
    std::string thread;
    if (parsed) {
        // Worked out even when "threadId" is not selected, because the caller may want it through
        // `thread_id`.
        thread = thread_of(*parsed);
        if (thread_id) *thread_id = thread;
    }
    out.open_object();
    write_email_members(out, message, want, parsed ? &*parsed : nullptr, &thread);
    out.close_object();
}

json imap_to_jmap_email(const ImapMessageData& message, const json* properties, std::optional<std::string>* thread_id) {
    Bytes text;
    JsonWriter out(text);
    write_jmap_email(out, message, properties, thread_id);
    // Text that does not read back as JSON gives an empty object, so callers get an object without
    // an id rather than an error.
    return parse_json(text).value_or(json::object());
}

}  // namespace vn::bridge
