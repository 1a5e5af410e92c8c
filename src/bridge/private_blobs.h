// Blobs of private accounts: whole messages and single MIME parts, named by email id and part index,
// and the download answer every blob of the program is served with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bridge/imap_session.h"
#include "bridge/private_error.h"
#include "common/api_types.h"
#include "common/bytes.h"

namespace vn {
struct State;
}

namespace vn::mime {
struct MimePart;
}

namespace vn::bridge {

struct PartBlobRef {
    std::string email_id;
    std::optional<std::size_t> part;  // none: the whole message
};

// The email id before the first "~"; the decimal part index behind it (one leading "+" allowed). Any
// other text there gives no index, so the whole message is meant.
PartBlobRef split_part_blob_id(std::string_view blob_id);

// Whose a fetched message is: the owner of the request the entry serves, else the session generation
// and the server account now.
RawMessageOwner raw_message_owner(State& state);
RawMessageOwner raw_message_owner(State& state, const PrivateAccountEntry& entry);
// Whether the session and the account are still the owner's and no change is under way; asked with the
// store's lock held, so that a wipe or an account's removal comes either before the question or after
// the row.
bool still_raw_message_owner(State& state, const RawMessageOwner& owner);
// The same question for a write that waits in the store's queue (asked there under the store's lock):
// the generation and the active account; it holds nothing of the State, which may be gone by then.
std::function<bool()> raw_message_check(State& state, RawMessageOwner owner);
// The response cache key a private message's raw bytes are kept under: "ext-raw:<account id>:<email id>".
std::string raw_message_key(std::string_view account_id, std::string_view email_id);
// Keeps a fetched message in the response cache under "<account>|<key>" (a blocking store write), unless
// the session or the account changed since `owner` was taken, or a change is under way.
void keep_raw_message(State& state, const RawMessageOwner& owner, std::string_view key, ByteView raw);

// The raw RFC 5322 bytes of a private message; none when there is no such message (also when its
// folder's UIDVALIDITY is no longer the one in the id). Kept in the response cache, so each message
// travels once; read with BODY.PEEK, so \Seen stays as it is.
asio::awaitable<std::expected<std::optional<Bytes>, PrivateError>> fetch_raw_message(State& state,
                                                                                    PrivateAccountEntry& entry,
                                                                                    std::string email_id);

struct MessagePart {
    std::string content_type;
    Bytes content;  // transfer encoding removed; text as UTF-8; a nested message as its bytes
    std::optional<std::string> file_name;
};

// Part `index` of the message in the flat part order; none when the message does not parse or has no
// such part.
std::optional<MessagePart> extract_message_part(ByteView raw, std::size_t index);

std::string part_content_type(const mime::MimePart& part);

// The download answer: shown inline only for images other than SVG and for PDF when asked; always
// sandboxed and never sniffed.
ApiResponse blob_response(std::string_view content_type, std::string_view file_name, Bytes data, bool inline_requested);

// GET "/api/blob/<id>" of a private account: an upload, a whole message or one part.
asio::awaitable<std::expected<ApiResponse, PrivateError>> download_private_blob(State& state, PrivateAccountEntry& entry,
                                                                               std::string_view path_and_query);

}  // namespace vn::bridge
