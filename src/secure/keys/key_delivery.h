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
// few KiB each): a larger body is refused before it is parsed, more envelopes before any is opened.
inline constexpr std::size_t kMaxKeyAnswerBytes = std::size_t(16) << 20;
inline constexpr std::size_t kMaxDeliveredEnvelopes = 256;

// Opens and stores every entry of a server answer, "certificates" first, then "pgp"; entries that do not
// decode, open or read are skipped. Gives the number of rows really written, a store error (code "store")
// when a write failed, or the code "too_large" (nothing opened) when the arrays hold more than
// kMaxDeliveredEnvelopes entries together.
Result<int> store_delivered_keys(store::OfflineStore& store, const gate::DeviceKey& device_key, const json& answer);

}  // namespace vn::secure
