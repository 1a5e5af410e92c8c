// The entrance of the private account bridge: "/api/jmap", "/api/upload" and "/api/blob/..." requests
// for a private account ("ext:..."), answered from its IMAP server and the offline store, never
// forwarded to the user's server.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "bridge/private_error.h"
#include "common/api_types.h"

namespace vn::bridge {

// The text of the failure when the account is not (or no longer) one of the active owner's.
inline constexpr const char* kAccountGone = "Konto nicht mehr vorhanden";

asio::awaitable<std::expected<ApiResponse, PrivateError>> serve_private_account_request(ApiRequest request,
                                                                                        std::shared_ptr<State> state,
                                                                                        std::string account_id);

struct ReplayJournal;

// The outcome of a queued batch's replay: the answer's body, and whether the batch left a trace (a
// message stored or sent), so that it must never be replayed as a whole again.
struct ReplayedBatch {
    Bytes body;
    bool committed = false;
};

// Replays a batch the outbox queued for the account, as "/api/jmap" would run it, resuming after what
// the journal records as done and recording each step that leaves a trace. The account's offline blobs
// are read here; none of them leaves the machine but to the account's own servers. Fails with kind
// login and kAccountGone when the account no longer exists, with kind unreachable when its server
// cannot be reached.
asio::awaitable<std::expected<ReplayedBatch, PrivateError>> replay_private_batch(std::shared_ptr<State> state,
                                                                                std::string account_id, ByteView body,
                                                                                ReplayJournal& journal);

}  // namespace vn::bridge
