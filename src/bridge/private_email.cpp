#include "bridge/private_email.h"

#include <algorithm>
#include <cstdio>

#include "bridge/private_mailboxes.h"
#include "common/ascii.h"
#include "common/utf8.h"

namespace vn::bridge {


namespace {

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Unicode white space in UTF-8: ASCII white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Gives its length in bytes, 0 when none starts at `i`.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return 1;
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::string preview_text(std::string_view text) {
    std::string out;
    bool pending_space = false;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size() && characters < 256;) {
        if (std::size_t w = white_space_at(text, i)) {
            pending_space = !out.empty();
            i += w;
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
            if (++characters == 256) break;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        n = std::min(n, text.size() - i);
        out.append(text.substr(i, n));
        i += n;
        ++characters;
    }
    return out;
}

std::string format_sent_at(const mime::MimeDate& d) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", d.year % 10000, d.month, d.day, d.hour, d.minute,
                  d.second);
    std::string out = buffer;
    if (d.offset_minutes == 0) return out + "Z";
    int offset = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", d.offset_minutes < 0 ? '-' : '+', offset / 60 % 100, offset % 60);
    return out + buffer;
}

json build_body_structure(std::string_view email_id, std::uint32_t index, const mime::MimePart& part) {
    std::uint64_t size = part.kind == mime::PartKind::multipart ? 0 : part.content.size();
    json cid = nullptr;
    if (const mime::MimeHeader* h = mime::last_header(part.headers, "Content-ID"); h && utf8_valid(h->value)) {
        std::string_view value = h->value;
        std::size_t begin = value.find_first_not_of("<>"), end = value.find_last_not_of("<>");
        cid = begin == std::string_view::npos ? std::string() : std::string(value.substr(begin, end - begin + 1));
    }
    return {{"partId", std::to_string(index)},
            {"blobId", std::string(email_id) + "~" + std::to_string(index)},
            {"type", part.content_type},
            {"name", text_or_null(part.file_name)},
            {"size", size},
            {"disposition", text_or_null(part.disposition)},
            {"cid", std::move(cid)}};
}

json collect_body_parts(const std::vector<std::uint32_t>& indexes, std::string_view email_id, const mime::MimeMessage& message) {
    json out = json::array();
    for (std::uint32_t index : indexes)
        if (index < message.parts.size()) out.push_back(build_body_structure(email_id, index, message.parts[index]));
    return out;
}

json header_id_list(const std::optional<std::vector<std::string>>& ids) {
    if (!ids || ids->empty()) return nullptr;
    return json(*ids);
}

json address_list_value(const std::optional<mime::AddressList>& addresses) {
    if (!addresses) return nullptr;
    json out = json::array();
    for (const auto& a : *addresses) out.push_back({{"name", text_or_null(a.name)}, {"email", a.email}});
    return out;
}

std::vector<std::string> imap_flag_names(const std::vector<imap::Value>& attributes) {
    static constexpr std::string_view kSystem[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
        if (!attributes[i].is_atom("FLAGS") || attributes[i + 1].kind != imap::Value::Kind::list) continue;
        for (const auto& flag : attributes[i + 1].items) {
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
    explicit EmailSelection(const json* properties) : properties_(properties && properties->is_array() ? properties : nullptr) {}
    bool selecting() const { return properties_ != nullptr; }
    bool operator()(std::string_view name) const {
        if (!properties_ || name == "id") return true;
        return std::ranges::any_of(*properties_, [&](const json& entry) {
            return entry.is_string() && entry.get_ref<const std::string&>() == name;
        });
    }

private:
    const json* properties_;
};

// The IMAP flags as keywords: the system flags by their JMAP names, \Recent and \Deleted not at all.
json jmap_keywords(const std::vector<std::string>& flags) {
    json keywords = json::object();
    for (const auto& flag : flags) {
        std::string lowered;
        for (char c : flag) lowered += ascii_lower(c);
        if (lowered == "\\seen") keywords["$seen"] = true;
        else if (lowered == "\\answered") keywords["$answered"] = true;
        else if (lowered == "\\flagged") keywords["$flagged"] = true;
        else if (lowered == "\\draft") keywords["$draft"] = true;
        else if (lowered != "\\recent" && lowered != "\\deleted") keywords[flag] = true;
    }
    return keywords;
}

// The members the server's FETCH answers without the message itself.
void add_mailbox_members(json& email, const ImapMessageData& message, const EmailSelection& want) {
    email["id"] = message.email_id;
    if (want("blobId")) email["blobId"] = message.email_id;
    if (want("mailboxIds")) email["mailboxIds"] = {{short_hash_id('b', message.folder), true}};
    if (want("keywords")) email["keywords"] = jmap_keywords(message.flags);
    if (want("size")) email["size"] = message.size;
    if (want("receivedAt")) email["receivedAt"] = text_or_null(message.received);
}

// A thread is named after the first message of its conversation: the first reference, else the message
// replied to, else the message itself.
std::string thread_of(const mime::MimeMessage& m) {
    std::string root;
    if (m.references && !m.references->empty() && !m.references->front().empty()) root = m.references->front();
    else if (m.in_reply_to && !m.in_reply_to->empty()) root = m.in_reply_to->front();
    else if (m.message_id) root = *m.message_id;
    return short_hash_id('t', root);
}

void add_header_members(json& email, const mime::MimeMessage& m, const EmailSelection& want) {
    const auto& headers = m.parts.front().headers;
    if (want("from")) email["from"] = address_list_value(m.from);
    if (want("to")) email["to"] = address_list_value(m.to);
    if (want("cc")) email["cc"] = address_list_value(m.cc);
    if (want("bcc")) email["bcc"] = address_list_value(m.bcc);
    if (want("replyTo")) {
        json reply_to = nullptr;
        if (const mime::MimeHeader* h = mime::last_header(headers, "Reply-To"))
            reply_to = address_list_value(mime::parse_address_list(h->value));
        email["replyTo"] = std::move(reply_to);
    }
    if (want("subject")) email["subject"] = text_or_null(m.subject);
    if (want("sentAt")) email["sentAt"] = m.date ? json(format_sent_at(*m.date)) : json(nullptr);
    if (want("messageId")) email["messageId"] = m.message_id ? json::array({*m.message_id}) : json(nullptr);
    if (want("inReplyTo")) email["inReplyTo"] = header_id_list(m.in_reply_to);
    if (want("references")) email["references"] = header_id_list(m.references);
    if (want("preview")) email["preview"] = m.first_text ? preview_text(*m.first_text) : std::string();
}

// The text of the HTML and plain bodies by part, those whose text is valid UTF-8.
json body_values_of(const mime::MimeMessage& m) {
    json values = json::object();
    auto add_value = [&](std::uint32_t index) {
        if (index >= m.parts.size()) return;
        const auto& part = m.parts[index];
        if (part.kind == mime::PartKind::multipart) return;
        std::string_view text = as_text(part.content);
        if (!utf8_valid(text)) return;
        values[std::to_string(index)] = {{"value", text}, {"isEncodingProblem", false}, {"isTruncated", false}};
    };
    for (auto index : m.html_body) add_value(index);
    for (auto index : m.text_body) add_value(index);
    return values;
}

void add_part_members(json& email, std::string_view email_id, const mime::MimeMessage& m, const EmailSelection& want) {
    if (want("hasAttachment"))
        email["hasAttachment"] = std::ranges::any_of(m.attachments, [&](std::uint32_t index) {
            return index < m.parts.size() && m.parts[index].disposition != "inline";
        });
    if (want("attachments")) email["attachments"] = collect_body_parts(m.attachments, email_id, m);
    if (want("htmlBody")) email["htmlBody"] = collect_body_parts(m.html_body, email_id, m);
    if (want("textBody")) email["textBody"] = collect_body_parts(m.text_body, email_id, m);
    if (want("bodyStructure")) {
        json sub_parts = json::array();
        for (std::uint32_t i = 0; i < m.parts.size(); ++i)
            if (m.parts[i].kind != mime::PartKind::multipart) sub_parts.push_back(build_body_structure(email_id, i, m.parts[i]));
        email["bodyStructure"] = {{"type", m.parts.front().content_type}, {"subParts", std::move(sub_parts)}};
    }
    if (want("bodyValues")) email["bodyValues"] = body_values_of(m);
}

// A "header:Name" property: the last such header's raw value, its folding white space at both ends
// trimmed; null for a name that is no plain field name, for a missing header and for one that is not
// valid UTF-8.
json raw_header_value(std::string_view property, const std::vector<mime::MimeHeader>& headers, const Bytes& raw) {
    std::string_view name = property.substr(7);
    name = name.substr(0, name.find(':'));
    bool plain = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    const mime::MimeHeader* h = plain ? mime::last_header(headers, name) : nullptr;
    if (!h || h->raw_end < h->raw_begin || h->raw_end > raw.size()) return nullptr;
    std::string_view text = as_text(raw).substr(h->raw_begin, h->raw_end - h->raw_begin);
    if (!utf8_valid(text)) return nullptr;
    std::size_t begin = 0, end = text.size();
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

void add_header_properties(json& email, const json& properties, const mime::MimeMessage& m, const Bytes& raw) {
    const auto& headers = m.parts.front().headers;
    for (const auto& entry : properties) {
        if (!entry.is_string()) continue;
        const std::string& text = entry.get_ref<const std::string&>();
        if (!text.starts_with("header:")) continue;
        email[text] = raw_header_value(text, headers, raw);
    }
}

}  // namespace

json imap_to_jmap_email(const ImapMessageData& message, const json* properties, std::optional<std::string>* thread_id) {
    const EmailSelection want(properties);
    json email = json::object();
    add_mailbox_members(email, message, want);

    // Without a member that shows parts, only the first text part's content (for the preview) is read;
    // either way without the parser's whole tree where the message allows.
    const bool shows_parts = !want.selecting() || std::ranges::any_of(std::initializer_list<std::string_view>{
                                                      "attachments", "htmlBody", "textBody", "bodyStructure", "bodyValues"},
                                                      want);
    auto parsed = mime::read_mime_outline(message.raw, {}, shows_parts ? mime::MimeContents::all : mime::MimeContents::first_text);
    if (thread_id) thread_id->reset();
    if (!parsed) return email;
    std::string thread = thread_of(*parsed);
    if (thread_id) *thread_id = thread;
    if (want("threadId")) email["threadId"] = std::move(thread);
    add_header_members(email, *parsed, want);
    add_part_members(email, message.email_id, *parsed, want);
    if (want.selecting()) add_header_properties(email, *properties, *parsed, message.raw);
    return email;
}

}  // namespace vn::bridge
