/*
 * Short accessors to the shared gateway state: getters return copies, so callers keep no lock, and
 * session changes are serialised by "Sitzung".
 */
#include "gate/gate.h"

namespace vn::gate {

Url current_server_url(Gate& gate) { return *gate.server_url.read(); }

std::string current_server_text(Gate& gate) { return gate.server_url.read()->href(); }

std::shared_ptr<HttpClient> gate_client(Gate& gate) { return *gate.client.read(); }

std::uint64_t next_session_generation(Gate& gate) {
    auto jar = gate.cookies.lock();
    // fetch_add yields the old value, hence the added one: from 4, both the stored and the
    // returned generation are 5.
    return gate.generation.fetch_add(1) + 1;
}

bool server_in_backoff(Gate& gate) {
    auto until = gate.unreachable_until.lock();
    // No deadline means no back-off, and one equal to now has already ended.
    return until->has_value() && gate.env.steady->now() < **until;
}

void clear_backoff(Gate& gate) { *gate.unreachable_until.lock() = std::nullopt; }

std::string server_setting_key(Gate& gate, std::string_view prefix) {
    std::string key(prefix);
    key += ':';
    key += current_server_text(gate);
    return key;
}

void set_device_key(Gate& gate, std::shared_ptr<const DeviceKey> key) { *gate.dpop_key.write() = std::move(key); }

std::shared_ptr<const DeviceKey> current_device_key(Gate& gate) { return *gate.dpop_key.read(); }

bool set_device_key_for_generation(Gate& gate, std::shared_ptr<const DeviceKey> key, std::uint64_t generation) {
    // Held across check and write, so the generation cannot rise between them; a key loaded under
    // 4 is dropped at 5.
    auto jar = gate.cookies.lock();
    if (gate.generation.load() != generation) return false;
    set_device_key(gate, std::move(key));
    return true;
}

}  // namespace vn::gate
