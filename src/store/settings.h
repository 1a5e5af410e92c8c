// The key/value settings of "offline.db". Reads give none on any failure; each write returns its
// outcome, and a write that fails changes nothing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

std::optional<std::string> get_setting(OfflineStore& store, std::string_view key);
[[nodiscard]] Status set_setting(OfflineStore& store, std::string_view key, std::string_view value);
[[nodiscard]] Status delete_setting(OfflineStore& store, std::string_view key);
// Deletes the setting `name` and every setting whose key is `name`, ":" and anything: an exact prefix
// in exact case, so that "device_key" never reaches "device_keys" or "DEVICE_KEY:...".
[[nodiscard]] Status delete_settings_like(OfflineStore& store, std::string_view name);

}  // namespace vn::store
