// The store operations that also change State: the wipe when the server changes and the making of an
// account the active one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "state/state.h"

namespace vn {

// Wipes the local data, then deletes the device keys and bindings of every server, clears the revoked
// flag and the browsing data. False when the wipe failed (the log tells why): then nothing was changed.
bool wipe_for_server_change(State& state);

// Makes the account (possibly the empty key: none) the active one in the store and records it with the
// session generation in State. The account is active even when the store could not record it, which the
// log then tells: the session is that account's whatever the file holds.
void activate_account(State& state, std::string_view account_key, std::uint64_t generation);

// Records the server's account as known (store::remember_known_account) and gives its key; a record that
// could not be written is told in the log, and the key is the account's all the same.
std::string remember_account(State& state, std::string_view server, std::string_view user);

}  // namespace vn
