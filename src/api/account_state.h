// The store operations that also change State: the wipe when the server changes and the making of an
// account the active one.
#pragma once
#include <cstdint>
#include <string_view>

#include "state/state.h"

namespace vn {

// Wipes the local data, then deletes the device keys and bindings of every server, clears the revoked
// flag and the browsing data. False when the wipe failed: then nothing was changed.
bool wipe_for_server_change(State& state);

// Makes the account (possibly the empty key: none) the active one in the store and records it with the
// session generation in State.
void activate_account(State& state, std::string_view account_key, std::uint64_t generation);

}  // namespace vn
