// One input of the MIME fuzz harness, also replayed by the tests (tests/mime): any bytes as a message.
// Besides not crashing, the part list must hold together (indexes in range, children after their
// parent, raw header ranges inside the input, the bounds kept), reading only the first text part's
// content must change nothing else, the reading without the parser's whole tree must give exactly what
// the full parse gives, and the Email object must dump as JSON.
// A broken expectation traps, as a crash does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bridge/private_email.h"
#include "mime/mime_message.h"

namespace vn::fuzz {

inline void check_mime_message(const mime::MimeMessage& m, std::size_t size, const mime::MimeLimits& limits) {
    if (m.parts.empty() || m.parts.size() > limits.parts) __builtin_trap();
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < m.parts.size(); ++i) {
        const auto& part = m.parts[i];
        decoded += part.content.size();
        for (auto child : part.children)
            if (child <= i || child >= m.parts.size()) __builtin_trap();
        for (const auto& h : part.headers)
            if (h.raw_begin > h.raw_end || h.raw_end > size) __builtin_trap();
    }
    if (decoded > limits.decoded) __builtin_trap();
    for (const auto* list : {&m.text_body, &m.html_body, &m.attachments})
        for (auto index : *list)
            if (index >= m.parts.size()) __builtin_trap();
}

inline bool same_message(const mime::MimeMessage& a, const mime::MimeMessage& b) {
    auto same_addresses = [](const std::optional<mime::AddressList>& x, const std::optional<mime::AddressList>& y) {
        if (x.has_value() != y.has_value()) return false;
        if (!x) return true;
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if ((*x)[i].name != (*y)[i].name || (*x)[i].email != (*y)[i].email) return false;
        return true;
    };
    auto same_date = [](const std::optional<mime::MimeDate>& x, const std::optional<mime::MimeDate>& y) {
        if (x.has_value() != y.has_value()) return false;
        return !x || (x->year == y->year && x->month == y->month && x->day == y->day && x->hour == y->hour &&
                      x->minute == y->minute && x->second == y->second && x->offset_minutes == y->offset_minutes);
    };
    if (a.parts.size() != b.parts.size() || !same_addresses(a.from, b.from) || !same_addresses(a.to, b.to) ||
        !same_addresses(a.cc, b.cc) || !same_addresses(a.bcc, b.bcc) || a.subject != b.subject || !same_date(a.date, b.date) ||
        a.message_id != b.message_id || a.in_reply_to != b.in_reply_to || a.references != b.references ||
        a.text_body != b.text_body || a.html_body != b.html_body || a.attachments != b.attachments ||
        a.first_text != b.first_text || a.truncated != b.truncated)
        return false;
    for (std::size_t i = 0; i < a.parts.size(); ++i) {
        const auto &x = a.parts[i], &y = b.parts[i];
        if (x.kind != y.kind || x.content_type != y.content_type || x.disposition != y.disposition ||
            x.file_name != y.file_name || x.children != y.children || x.content != y.content || x.headers.size() != y.headers.size())
            return false;
        for (std::size_t k = 0; k < x.headers.size(); ++k)
            if (x.headers[k].name != y.headers[k].name || x.headers[k].value != y.headers[k].value ||
                x.headers[k].raw_begin != y.headers[k].raw_begin || x.headers[k].raw_end != y.headers[k].raw_end)
                return false;
    }
    return true;
}

inline void run_mime_message_input(const std::uint8_t* data, std::size_t size) {
    mime::MimeLimits limits;  // small, so that the bounds are reached
    limits.depth = 6;
    limits.parts = 40;
    limits.decoded = 4096;
    ByteView raw(data, size);
    auto parsed = mime::parse_mime_message(raw, limits);
    if (parsed) check_mime_message(*parsed, size, limits);
    // Reading only the first text part's content leaves everything else as a full read gives it.
    for (auto bound : {limits.decoded, std::size_t(64) << 20}) {
        mime::MimeLimits wide = limits;
        wide.decoded = bound;
        auto full = bound == limits.decoded ? std::move(parsed) : mime::parse_mime_message(raw, wide);
        auto lean = mime::parse_mime_message(raw, wide, mime::MimeContents::first_text);
        if (full.has_value() != lean.has_value()) __builtin_trap();
        if (!full) continue;
        if (full->parts.size() != lean->parts.size() || full->text_body != lean->text_body ||
            full->html_body != lean->html_body || full->attachments != lean->attachments ||
            full->first_text != lean->first_text || full->truncated != lean->truncated || full->subject != lean->subject)
            __builtin_trap();
        for (std::size_t i = 0; i < full->parts.size(); ++i) {
            const auto &a = full->parts[i], &b = lean->parts[i];
            if (a.kind != b.kind || a.content_type != b.content_type || a.disposition != b.disposition ||
                a.file_name != b.file_name || a.children != b.children || a.headers.size() != b.headers.size())
                __builtin_trap();
        }
    }

    // The quick reading of the outline, with either contents, is the full parse's.
    for (auto contents : {mime::MimeContents::first_text, mime::MimeContents::all}) {
        auto outline = mime::read_mime_outline(raw, {}, contents);
        auto full = mime::parse_mime_message(raw, {}, contents);
        if (outline.has_value() != full.has_value() || (outline && !same_message(*outline, *full))) __builtin_trap();
    }

    bridge::ImapMessageData message{"bx.1.1", "INBOX", {"\\Seen", "$Eigen"}, "2026-01-02T03:04:05Z", size, Bytes(raw.begin(), raw.end())};
    static const json properties = {"id", "subject", "preview", "bodyValues", "header:Subject", "header:List-Id:asText",
                                    "header:To:asAddresses", "header:x_y"};
    json all = bridge::imap_to_jmap_email(message);
    json some = bridge::imap_to_jmap_email(message, &properties);
    if (!all.contains("id") || !some.contains("id")) __builtin_trap();
    if (dump_json(all).empty() || dump_json(some).empty()) __builtin_trap();
    // A list view's selection reads only what it shows; its members are those of the full object.
    static const json list_view = {"id", "threadId", "from", "to", "subject", "sentAt", "preview", "hasAttachment"};
    json listed = bridge::imap_to_jmap_email(message, &list_view);
    for (const auto& [key, value] : listed.items())
        if (!all.contains(key) || all[key] != value) __builtin_trap();
}

}  // namespace vn::fuzz
