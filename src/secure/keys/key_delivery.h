// The S/MIME identities and OpenPGP keys the server keeps for this installation, each sealed to its
// device key: opened and stored as a user import would store them.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "common/json.h"

namespace vn::gate {
class DeviceKey;
}
namespace vn::store {
class OfflineStore;
}

namespace vn::secure {

// Opens and stores every entry of a server answer, "certificates" first, then "pgp"; entries that do not
// decode, open or read are skipped. Gives the number of rows really written, or "store" when a write failed.
std::expected<int, std::string> store_delivered_keys(store::OfflineStore& store, const gate::DeviceKey& device_key,
                                                     const json& answer);

}  // namespace vn::secure
