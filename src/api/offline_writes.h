// Writes and uploads made while the server is away: kept in the outbox and the blob table for the
// replay, and answered at once with offline ids that stand for the objects until the server names them.
#pragma once
#include <string_view>

#include "common/api_types.h"
#include "store/offline_store.h"

namespace vn {

// Queues the JMAP batch for the account and answers every call with the set-method shape, created
// objects carrying "offline-<row>-<key>". 503 {"error":"offline"} when the row could not be written.
ApiResponse queue_offline_write(store::OfflineStore& store, std::string_view account, std::string_view path,
                                ByteView body);

// Keeps the upload with its Content-Type (else "application/octet-stream") and answers
// {"blobId":"offline-blob-<row>","type","size"}. 503 {"error":"offline"} when it could not be kept.
ApiResponse accept_offline_upload(store::OfflineStore& store, const HeaderPairs& headers, ByteView body);

}  // namespace vn
