// The local API's entry: every "/api/", "/app/" and "/branding/" request that passed the UI scheme's
// checks, and the program's own requests, end here and always get an answer.
#pragma once
#include <memory>

#include <asio/awaitable.hpp>

#include "api/api_types.h"

namespace vn::platform {
class Shell;
}

namespace vn {

// The shared State that start-up handed to the shell's managed state; none before that.
std::shared_ptr<State> managed_state(platform::Shell& shell);

// Never fails: every outcome is an answer. Until the router exists it answers 404 {"error":"not_found"}.
asio::awaitable<ApiResponse> handle_local_request(ApiRequest request);

}  // namespace vn
