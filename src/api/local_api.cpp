#include "api/local_api.h"

#include "api/json_answers.h"
#include "platform/shell.h"

namespace vn {

// No State exists yet; the router that brings it looks it up with shell.state<State>().
std::shared_ptr<State> managed_state(platform::Shell&) { return nullptr; }

asio::awaitable<ApiResponse> handle_local_request(ApiRequest) {
    co_return json_response_text(404, R"({"error":"not_found"})");
}

}  // namespace vn
