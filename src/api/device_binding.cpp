/*
 * Hands the gateway and the store held in State on to the gate's device key functions, adding only
 * an order of steps when a bound key is loaded.
 */
#include "api/device_binding.h"

namespace vn {

std::shared_ptr<const gate::DeviceKey> load_or_create_device_key(State& state) {
    return gate::load_or_create_device_key(*state.gate, *state.store);
}

bool is_device_bound(State& state) { return gate::is_device_bound(*state.gate, *state.store); }

void load_bound_device_key(State& state) {
    // Read before the binding is looked up, so a session change during the lookups leaves the key
    // tied to the older generation.
    std::uint64_t generation = state.gate->generation.load();
    if (is_device_bound(state))
        gate::set_device_key_for_generation(*state.gate, load_or_create_device_key(state), generation);
}

asio::awaitable<void> bind_device(std::shared_ptr<State> state) {
    co_await gate::bind_device(state->gate, state->store);
}

void bind_device_blocking(std::shared_ptr<State> state) { gate::bind_device_blocking(state->gate, state->store); }

}  // namespace vn
