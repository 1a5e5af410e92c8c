/*
 * Gives each server its own device key and registers it there. Key and accepted mark are separate
 * settings, named by a prefix and the server text, so a key can be stored without being bound.
 * Binding loads or makes the key, puts it into the gateway, posts the device name and sets the
 * mark after a 200 answer. The session generation read at the start ties these steps to one
 * session.
 */
#include "gate/device_binding.h"

#include <cstdlib>
#include <exception>

#include "common/fail_fast.h"
#include "common/json.h"
#include "gate/device_key.h"
#include "gate/forward.h"
#include "platform/environment.h"
#include "store/sealed_settings.h"
#include "store/settings.h"

namespace vn::gate {

namespace {

std::string setting_key(std::string_view prefix, std::string_view server_text) {
    std::string key(prefix);
    key += ':';
    key += server_text;
    return key;
}

// Null both when nothing readable is stored and when the bytes are no valid key, so callers treat
// the two alike.
std::shared_ptr<const DeviceKey> stored_key(store::OfflineStore& store, const std::string& key) {
    auto bytes = store::read_sealed_setting(store, key);
    if (!bytes) return nullptr;
    return device_key_from_scalar(*bytes);
}

// The first `count` characters of UTF-8 text (a character is a lead byte and its continuation bytes).
std::string first_characters(std::string_view text, size_t count) {
    size_t seen = 0, i = 0;
    for (; i < text.size(); ++i) {
        bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        // Stops at the lead byte after the last wanted character, so no character is cut: with a
        // count of 2, "aéb" stops at "b" and gives the 3 bytes of "aé".
        if (!continuation && seen++ == count) break;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

std::shared_ptr<const DeviceKey> load_or_create_device_key(Gate& gate, store::OfflineStore& store) {
    std::string key = server_setting_key(gate, kDeviceKeyPrefix);
    // When stored_key gives null, the new key below is written under the same setting name.
    if (auto existing = stored_key(store, key)) return existing;
    auto fresh = generate_device_key();
    Bytes scalar = device_key_bytes(*fresh);
    // Not kept, the key signs for this run only; the next start makes another.
    store::log_unwritten("device key", store::write_sealed_setting(store, key, scalar));
    return fresh;
}

bool is_device_bound(Gate& gate, store::OfflineStore& store) {
    return store::get_setting(store, server_setting_key(gate, kDeviceBoundPrefix)).has_value();
}

// The mark is looked up first: a stored key that the server has not accepted is not handed out.
std::shared_ptr<const DeviceKey> bound_device_key(store::OfflineStore& store, std::string_view server_text) {
    if (!store::get_setting(store, setting_key(kDeviceBoundPrefix, server_text))) return nullptr;
    return stored_key(store, setting_key(kDeviceKeyPrefix, server_text));
}

std::string device_name(const std::function<std::optional<std::string>(const char*)>& env) {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
        if (auto value = env(name)) return first_characters(*value, 80);
    return {};
}

std::string device_name() {
    return device_name(platform::read_environment);
}

std::string binding_request_body(std::string_view name) {
    ordered_json body = ordered_json::object();
    body["name"] = std::string(name);
    body["platform"] = "windows";
    return dump_json(body);
}

asio::awaitable<void> bind_device(std::shared_ptr<Gate> gate, std::shared_ptr<store::OfflineStore> store,
                                  std::function<std::string()> name) {
    // Read before the first wait, so that a session change during any later step shows up as a
    // different number.
    const std::uint64_t g = gate->generation.load();
    auto key = load_or_create_device_key(*gate, *store);
    (void)co_await sync_server_clock(gate);

    // Kept as text now, because the mark written after the answer must name the server that was
    // asked.
    std::string server_text = current_server_text(*gate);
    if (!set_device_key_for_generation(*gate, key, g)) co_return;

    HeaderPairs headers{{"content-type", "application/json"}};
    std::string body = binding_request_body(name ? name() : device_name());
    auto answer = co_await forward_to_server(gate, g, "POST", "/api/app/session", std::move(headers), to_bytes(body),
                                             false);
    if (!answer || answer->status != 200) co_return;
    // The cookie lock is held until the function returns, so the last generation check and the
    // writing of the mark happen under it.
    auto jar = gate->cookies.lock();
    if (gate->generation.load() != g) co_return;
    // Not kept, the next start binds again.
    store::log_unwritten("device binding", store::set_setting(*store, setting_key(kDeviceBoundPrefix, server_text), "1"));
}

void bind_device_blocking(std::shared_ptr<Gate> gate, std::shared_ptr<store::OfflineStore> store,
                          std::function<std::string()> name) {
    asio::io_context io;
    // Keeps io.run() from returning until the completion handler below resets it, also while the
    // coroutine waits on other threads.
    auto work = asio::make_work_guard(io);
    std::exception_ptr failure;
    asio::co_spawn(io, bind_device(std::move(gate), std::move(store), std::move(name)), [&](std::exception_ptr e) {
        failure = e;
        work.reset();
    });
    io.run();
    // Refused or failed requests end bind_device normally; only an exception arrives here, and it
    // ends the process.
    if (failure) fail_fast("bind_device: unexpected exception");
}

}  // namespace vn::gate
