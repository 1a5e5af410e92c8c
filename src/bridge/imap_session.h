// The IMAP session of a private account: opening it (TLS or STARTTLS, then XOAUTH2 or LOGIN), keeping
// one open session per account entry, and selecting a folder for its UIDVALIDITY.
#pragma once
#include <cstdint>
#include <map>
#include <vector>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "bridge/connector.h"
#include "bridge/imap/client.h"
#include "bridge/private_error.h"
#include "common/account.h"

namespace vn::store {
class OfflineStore;
}

namespace vn::bridge {

using ImapSession = imap::Client;

// One selectable folder of a private account as the last listing showed it.
struct FolderRecord {
    std::string folder_name;               // the full name as the server lists it
    std::string name;                      // the last segment of the hierarchy, or the full name
    std::optional<std::string> parent_id;  // the mailbox id of the listed parent
    std::optional<char> delimiter;         // none for NIL
    std::optional<std::string> role;       // "inbox", "sent", "drafts", "trash", "junk", "archive"
};

// An account's entry in the bridge's session map: a copy of the account, its open session, if any, and
// what the bridge learnt of it. The caller holds the entry's lock for the whole request.
// Whose work is: the session generation and the server account when it began.
struct RawMessageOwner {
    std::uint64_t generation = 0;
    std::string account;
};

struct PrivateAccountEntry {
    Account account;
    std::unique_ptr<ImapSession> session;
    // Mailbox id to folder, in byte order of the id; replaced as a whole by each listing.
    std::map<std::string, FolderRecord> folder_map{};
    // Thread id to the email ids seen with it, in the order first seen.
    std::map<std::string, std::vector<std::string>> thread_index{};
    // The time limits of the account's connections and commands, with the end of the request served.
    NetOptions net{};
    // Whose the request served is, taken when it arrived (none between requests): what it keeps in the
    // cache is kept only while that is still so.
    std::optional<RawMessageOwner> owner{};
};

// The end of the request the entry serves (none between requests): its session and any session opened
// for it run no command past that point.
void set_request_deadline(PrivateAccountEntry& entry, std::optional<SteadyTime> deadline);

// Texts of the IMAP layer are cut to their first 160 characters (never inside a UTF-8 sequence).
std::string cut_layer_text(std::string_view text, std::size_t characters = 160);

// "user=" login 0x01 "auth=Bearer " token 0x01 0x01: the XOAUTH2 sign-in text before Base64.
std::string xoauth2_text(std::string_view user, std::string_view token);

// Connects, reads the greeting, upgrades with STARTTLS when asked, and signs in: XOAUTH2 with the token,
// else LOGIN with the account's login and password.
asio::awaitable<std::expected<std::unique_ptr<ImapSession>, PrivateError>> open_imap_session(
    Account account, std::optional<std::string> token, NetOptions options = {});

// The entry's open session, else a new one (after the token check) put into the entry. A session whose
// command timed out or broke is dropped first: what is left of its answer would meet the next command.
// The entry's time limits apply.
asio::awaitable<std::expected<ImapSession*, PrivateError>> ensure_imap_session(store::OfflineStore& store,
                                                                               PrivateAccountEntry& entry);

// SELECT of the folder as the server lists it; its UIDVALIDITY, 0 when the answer carries none. A refusal
// (NO, BAD) is the calling method's error; a lost connection ends the batch.
asio::awaitable<std::expected<std::uint32_t, MethodFailure>> select_private_folder(store::OfflineStore& store,
                                                                                  PrivateAccountEntry& entry,
                                                                                  std::string folder);

}  // namespace vn::bridge
