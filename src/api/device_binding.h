// The device key operations as the local API and the sign-in completion call them, with State.
#pragma once
#include <memory>

#include <asio.hpp>

#include "gate/device_binding.h"
#include "state/state.h"

namespace vn {

// The current server's device key, made and stored when there is none.
std::shared_ptr<const gate::DeviceKey> load_or_create_device_key(State& state);
// True when this installation is bound to the current server.
bool is_device_bound(State& state);
// Puts the current server's key into the gateway when bound there (start-up, server switch, sign-out);
// a session change meanwhile keeps it out.
void load_bound_device_key(State& state);

// Registers the device key with the current server (gate::bind_device).
asio::awaitable<void> bind_device(std::shared_ptr<State> state);
// The same, to its end on the calling thread (never a thread of the async run time).
void bind_device_blocking(std::shared_ptr<State> state);

}  // namespace vn
