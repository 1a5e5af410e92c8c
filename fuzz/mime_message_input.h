// One input of the MIME fuzz harness, also replayed by the tests (tests/mime): any bytes as a message.
// Besides not crashing, the part list must hold together (indexes in range, children after their
// parent, raw header ranges inside the input, the bounds kept), reading only the first text part's
// content must change nothing else, and the Email object must dump as JSON.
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
