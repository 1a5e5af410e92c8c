// The S/MIME identities and OpenPGP keys the server keeps for this installation, each sealed to its
// device key: opened and stored as a user import would store them.
#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace vn::gate {
class DeviceKey;
}
namespace vn::store {
class OfflineStore;
}

namespace vn::secure {

// Bounds of a delivery answer, far above what an installation is given (a few identities and keys, a
// few KiB each): a larger body is refused before it is parsed; of more envelopes, the first are taken
// and the others wait for the next fetch. The answer's tree, mostly long texts, is bounded near its size.
inline constexpr std::size_t kMaxKeyAnswerBytes = std::size_t(16) << 20;
inline constexpr std::size_t kMaxDeliveredEnvelopes = 256;
inline constexpr std::size_t kKeyAnswerTreeFactor = 2;

// Opens and stores the entries of a server answer, "certificates" first, then "pgp", the first
// kMaxDeliveredEnvelopes of them together; entries that do not decode, open or read are skipped. Gives
// the number of rows really written or a store error (code "store") when a write failed.
Result<int> store_delivered_keys(store::OfflineStore& store, const gate::DeviceKey& device_key, const json& answer);

}  // namespace vn::secure
