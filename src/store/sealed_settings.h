// Settings that hold a sealed value as base64 (the device key of a server).
#pragma once
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

// The unsealed bytes, or none when the setting is missing, not base64 or does not open.
std::optional<Bytes> read_sealed_setting(OfflineStore& store, std::string_view key);

// Seals the bytes and stores them as base64, replacing an older value. While the vault runs on a key
// for this run only, nothing is written and the write fails ("vault_ephemeral"): a stored value may be
// sealed under the lasting key, which a later start gets back, and a new one would be lost with the run.
// A failed database write fails too.
[[nodiscard]] Status write_sealed_setting(OfflineStore& store, std::string_view key, ByteView plain);

}  // namespace vn::store
