// JMAP Email objects made from what an IMAP FETCH gave for a message: identity, folder and keywords from
// the IMAP data, header and body properties from the parsed message.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/imap/response.h"
#include "common/bytes.h"
#include "common/json.h"
#include "mime/mime_message.h"

namespace vn::bridge {

struct ImapMessageData {
    std::string email_id;
    std::string folder;
    std::vector<std::string> flags;  // as imap_flag_names gives them
    std::optional<std::string> received;
    std::uint64_t size = 0;
    Bytes raw;
};

// The Email object; `properties` (the request's list) keeps "id" and the texts it names. Never fails:
// a message the parser cannot read keeps only the IMAP-side members. `thread_id`, when given, receives
// the message's "threadId" also when the selection leaves it out (none for an unreadable message). As a
// tree read back from the text write_jmap_email writes.
json imap_to_jmap_email(const ImapMessageData& message, const json* properties = nullptr,
                        std::optional<std::string>* thread_id = nullptr);

// The same Email object written straight into the answer's text, no tree built.
void write_jmap_email(JsonWriter& out, const ImapMessageData& message, const json* properties = nullptr,
                      std::optional<std::string>* thread_id = nullptr);

// Each flag of every FLAGS item of one FETCH answer's attributes: the system flags in canonical
// spelling, "\*" left out, others as sent.
std::vector<std::string> imap_flag_names(const std::vector<imap::Value>& attributes);

// "2026-01-02T03:04:05+02:00", "Z" for a zero offset.
std::string format_sent_at(const mime::MimeDate& date);

// Every run of white space becomes one space, both ends trimmed, then cut to 256 characters.
std::string preview_text(std::string_view text);

}  // namespace vn::bridge
