// The key/value settings of "offline.db". Reads give none on any failure; writes report nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "store/offline_store.h"

namespace vn::store {

std::optional<std::string> get_setting(OfflineStore& store, std::string_view key);
void set_setting(OfflineStore& store, std::string_view key, std::string_view value);
void delete_setting(OfflineStore& store, std::string_view key);
// Deletes the setting `name` and every setting whose key is `name`, ":" and anything: an exact prefix
// in exact case, so that "device_key" never reaches "device_keys" or "DEVICE_KEY:...".
void delete_settings_like(OfflineStore& store, std::string_view name);

}  // namespace vn::store
