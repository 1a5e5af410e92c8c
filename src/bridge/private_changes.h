// Changing a private account's messages over IMAP: Email/set (drafts appended, flags stored, messages
// moved and deleted) and the operations the submission and the import share with it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/private_mailboxes.h"
#include "common/bytes.h"

namespace vn::bridge {

struct ReplayJournal;

// The state of one JMAP batch of a private account, shared by its calls.
struct PrivateBatch {
    // Creation id to the email id stored for it (Email/set create, Email/import).
    std::map<std::string, std::string> created_ids;
    // Email id created in this batch to its message bytes, so that a submission sends them unfetched.
    std::map<std::string, Bytes> created_messages;
    // Email id created in this batch to the recipient addresses ("to", "cc", "bcc") the message could not
    // carry; only ids that have such addresses. A submission of the message must not go without them.
    std::map<std::string, std::vector<std::string>> unusable_recipients;
    // Set once the batch did what a second run of the same request would do again (a message sent or
    // appended). From then on no failure may hand the request back for a later retry: failures are
    // answered within the batch.
    bool committed = false;
    // Set while a queued batch is replayed: what the batch did so far, kept in its outbox row.
    ReplayJournal* journal = nullptr;
};

// "2024-05-23T08:15:00Z": UTC, whole seconds.
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// The IMAP flag of a JMAP keyword: the four system keywords, else the keyword without the characters an
// atom may not hold (may come out empty).
std::string keyword_to_imap_flag(std::string_view keyword);

// "(" the flags of the keywords set to true, joined by spaces ")"; "()" for anything else.
std::string keywords_to_flags(const json& keywords);

// "UID STORE <uid> <operation>", the untagged answers dropped.
asio::awaitable<std::expected<void, MethodFailure>> store_private_flags(ImapSession& session, std::uint32_t uid,
                                                                        std::string_view operation);

// The bytes of an upload (offline blob), of a whole message (email id) or of one of its parts
// ("<email id>~<index>"); none when nothing has that id.
asio::awaitable<std::expected<std::optional<Bytes>, MethodFailure>> read_attachment_blob(State& state,
                                                                                         PrivateAccountEntry& entry,
                                                                                         std::string blob_id);

// Appends the message to the folder with the flags (a flag list text) and gives its email id: the UID
// from APPENDUID when the server sends it, else the largest of "UID SEARCH UID <uidnext>:*" after a NOOP.
// A failed APPEND exchange is a "serverFail" method error with the layer's whole text. Marks the batch
// committed as soon as the server took the message.
asio::awaitable<std::expected<std::string, MethodFailure>> append_private_message(State& state, PrivateAccountEntry& entry,
                                                                                  PrivateBatch& batch, std::string folder,
                                                                                  std::string flags, ByteView message);

// The thread id Email/get reports for the message, the email id itself when the bytes do not parse.
std::string created_thread_id(const std::string& email_id, const std::string& folder, ByteView message);

// A failure met while handling one entry: the SetError for that entry when the server refused
// something, or when the batch is committed (the session is then dropped, so the next entry starts on a
// new one); otherwise the failure of the whole batch.
std::expected<json, PrivateError> entry_failure(PrivateBatch& batch, PrivateAccountEntry& entry, MethodFailure failed);

// Email/set: create, then update, then destroy.
asio::awaitable<MethodResult> set_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                 PrivateBatch& batch);

}  // namespace vn::bridge
