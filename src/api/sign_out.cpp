#include "api/sign_out.h"

#include "api/json_answers.h"
#include "api/state.h"

namespace vn {

// The fall-back between sessions, the local sign-out and the handling of a revoked binding are not
// built yet. Until then no other session is offered, a sign-out the server did not confirm is answered
// as offline (the interface keeps the session it has), and a revocation is not recorded.
bool has_other_session(State&) { return false; }

asio::awaitable<std::optional<std::string>> switch_to_dormant_session(std::shared_ptr<State>) { co_return std::nullopt; }

asio::awaitable<ApiResponse> finish_sign_out(std::shared_ptr<State>) {
    co_return json_response_text(503, R"({"error":"offline"})");
}

asio::awaitable<void> mark_device_revoked(std::shared_ptr<State>, std::uint64_t) { co_return; }

ApiResponse device_revoked_response(State& state) {
    auto host = state.revoked_host.with([](const std::optional<std::string>& h) { return h; });
    json body{{"error", "device_revoked"}, {"host", host ? json(*host) : json(nullptr)}};
    return json_response(401, body);
}

}  // namespace vn
