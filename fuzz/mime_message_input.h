// One input of the MIME fuzz harness, also replayed by the tests (tests/mime): any bytes as a message.
// Besides not crashing, the part list must hold together (indexes in range, children after their
// parent, raw header ranges inside the input, the bounds kept) and the Email object must dump as JSON.
// A broken expectation traps, as a crash does.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bridge/mime/mime_message.h"
#include "bridge/private_email.h"

namespace vn::fuzz {

inline void check_mime_message(const bridge::mime::MimeMessage& m, std::size_t size, const bridge::mime::MimeLimits& limits) {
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
    bridge::mime::MimeLimits limits;  // small, so that the bounds are reached
    limits.depth = 6;
    limits.parts = 40;
    limits.decoded = 4096;
    ByteView raw(data, size);
    if (auto parsed = bridge::mime::parse_mime_message(raw, limits)) check_mime_message(*parsed, size, limits);

    bridge::ImapMessageData message{"bx.1.1", "INBOX", {"\\Seen", "$Eigen"}, "2026-01-02T03:04:05Z", size, Bytes(raw.begin(), raw.end())};
    static const json properties = {"id", "subject", "preview", "bodyValues", "header:Subject", "header:List-Id:asText",
                                    "header:To:asAddresses", "header:x_y"};
    json all = bridge::imap_to_jmap_email(message);
    json some = bridge::imap_to_jmap_email(message, &properties);
    if (!all.contains("id") || !some.contains("id")) __builtin_trap();
    if (dump_json(all).empty() || dump_json(some).empty()) __builtin_trap();
}

}  // namespace vn::fuzz
