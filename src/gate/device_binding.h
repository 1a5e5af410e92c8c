// This installation's key per server, kept sealed in the settings ("device_key:" + server URL text), the
// mark that the server accepted it ("device_bound:" + server URL text), and the binding request that
// registers the key with the current server after a sign-in.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "gate/gate.h"
#include "store/offline_store.h"

namespace vn::gate {

inline constexpr const char* kDeviceKeyPrefix = "device_key";
inline constexpr const char* kDeviceBoundPrefix = "device_bound";

// The current server's key: the stored one when it reads, else a new one, stored before it is returned
// (a failing store write leaves the new key in memory only). Never fails.
std::shared_ptr<const DeviceKey> load_or_create_device_key(Gate& gate, store::OfflineStore& store);

// True when the current server accepted this installation's key ("device_bound:" + URL, any value).
bool is_device_bound(Gate& gate, store::OfflineStore& store);

// The key of a server (current or not) when it is bound there and its stored key reads; else none.
std::shared_ptr<const DeviceKey> bound_device_key(store::OfflineStore& store, std::string_view server_text);

// The first 80 characters of COMPUTERNAME, else of HOSTNAME, else the empty text.
std::string device_name(const std::function<std::optional<std::string>(const char*)>& env);
std::string device_name();

// {"name":…,"platform":"windows"}, in this order: the server expects that platform word.
std::string binding_request_body(std::string_view name);

// Registers the device key with the current server: loads or makes the key, reads the server's clock,
// puts the key into the gateway (so the request itself carries a proof) and posts "/api/app/session".
// A 200 answer marks the server bound. When the session changes meanwhile, the key is not put in and the
// server not marked. The outcome is not reported.
asio::awaitable<void> bind_device(std::shared_ptr<Gate> gate, std::shared_ptr<store::OfflineStore> store,
                                  std::function<std::string()> name = {});

// Runs bind_device to its end on the calling thread, which must not be a thread of the async run time.
void bind_device_blocking(std::shared_ptr<Gate> gate, std::shared_ptr<store::OfflineStore> store,
                          std::function<std::string()> name = {});

}  // namespace vn::gate
