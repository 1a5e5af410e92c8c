// Uploads kept while offline (table blobs) and the offline blob ids ("offline-blob-" and the row id)
// that queued requests name.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

inline constexpr std::string_view kOfflineBlobPrefix = "offline-blob-";

struct OfflineBlob {
    std::string kind;
    Bytes data;
};

// The row id an id names: the prefix, then a signed decimal number (optional "+" or "-") and nothing
// else; none when it does not read so or does not fit 64 bits.
std::optional<std::int64_t> offline_blob_row(std::string_view id);

// The ids a request body names: the prefix followed by one or more ASCII digits (leading zeros kept),
// each once, in order of first occurrence.
std::vector<std::string> collect_offline_blob_ids(ByteView body);

// The ids each sealed outbox body names, body after body; bodies that do not open name nothing.
std::vector<std::string> outbox_body_blob_ids(const std::vector<Bytes>& sealed_bodies);

// Seals and stores the data; the id of the row just written, or the failure (then nothing was written).
[[nodiscard]] Result<std::string> store_offline_blob(OfflineStore& store, std::string_view kind, ByteView data);
std::optional<OfflineBlob> load_offline_blob(OfflineStore& store, std::string_view id);
// Ok also when the id names no blob.
[[nodiscard]] Status delete_offline_blob(OfflineStore& store, std::string_view id);

// Deletes the blobs that the body names and no queued outbox body (of any account) still names, in one
// transaction. When the outbox cannot be read, which is returned as a failure, or one of its bodies does
// not open, nothing is deleted.
[[nodiscard]] Status release_unused_offline_blobs(OfflineStore& store, ByteView body);

}  // namespace vn::store
