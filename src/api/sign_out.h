// What happens locally when the server ends a session: the sign-out the server did not confirm, the
// fall-back to another held session, and a revoked device binding.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/api_types.h"

namespace vn {

// Another server session is held besides the current one.
bool has_other_session(State& state);

// Makes another held session the current one; the user of the account now active (possibly empty), or
// none when there is no other session.
asio::awaitable<std::optional<std::string>> switch_to_dormant_session(std::shared_ptr<State> state);

// The local part of a sign-out that the server did not confirm; the answer for the interface.
asio::awaitable<ApiResponse> finish_sign_out(std::shared_ptr<State> state);

// Records that the server revoked this installation's binding, unless the session moved since `generation`.
// False when the local data of the only session could not be wiped: then nothing is recorded, the session
// stays, and the next 401 of the server tries again.
asio::awaitable<bool> mark_device_revoked(std::shared_ptr<State> state, std::uint64_t generation);

// 500 {"error":"wipe_failed"}: a sign-out or server change whose wipe failed, never answered as done.
ApiResponse wipe_failed_response();
// The same, with the store's cause told in the log.
ApiResponse wipe_failed_response(const Error& cause);

// 401 {"error":"device_revoked","host":<the revoked host, or null>}.
ApiResponse device_revoked_response(State& state);

}  // namespace vn
