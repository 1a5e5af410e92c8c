// The local API's entry: every "/api/", "/app/" and "/branding/" request that passed the UI scheme's
// checks, and the program's own requests, end here and always get an answer. The router decides the
// road (desktop command, refused locally, private account, the user's server, the offline store) and
// keeps the local bookkeeping in step with what the server answered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "bridge/private_requests.h"
#include "common/api_types.h"
#include "common/result.h"

namespace vn::platform {
class Shell;
}
namespace vn::gate {
struct Gate;
}

namespace vn {

// An answer, or why none came. The error's code says which: "session_changed", "unreachable" (the server
// was not asked), "status 503" (an answer of 502, 503 or 504), the HTTP client's "too_large", or the
// failure's own code; its text() is the failure text an offline answer names.
using RoadResult = Result<ApiResponse>;

// The roads by which a request leaves the program: the user's server (the gateway's forward_to_server)
// and the private account bridge. Tests put in their own; everything else stays real.
struct LocalRoads {
    std::function<asio::awaitable<Result<ApiResponse>>(std::shared_ptr<gate::Gate> gate,
                                                       std::optional<std::uint64_t> expected_generation,
                                                       std::string method, std::string path_and_query,
                                                       HeaderPairs headers, Bytes body, bool session_change,
                                                       std::optional<std::size_t> max_answer_bytes)>
        forward;
    std::function<asio::awaitable<std::expected<ApiResponse, bridge::PrivateError>>(
        ApiRequest request, std::shared_ptr<State> state, std::string account_id)>
        private_account;
};

// The program's roads.
const LocalRoads& default_local_roads();

// The shared State that start-up handed to the shell's managed state; none before that.
std::shared_ptr<State> managed_state(platform::Shell& shell);

// Never fails: every outcome is an answer.
asio::awaitable<ApiResponse> handle_local_request(ApiRequest request);
asio::awaitable<ApiResponse> handle_local_request(ApiRequest request, LocalRoads roads);

// A request the program makes itself, sent the way a UI request leaves (private bridge or server),
// without the router's checks and bookkeeping; the online flag and the 502/503/504 rule apply. With
// `max_answer_bytes`, a larger answer is a failure with the code "too_large": the server's is cut off as
// it arrives, and such a refusal leaves the server counted as reachable.
asio::awaitable<RoadResult> send_internal_request(std::shared_ptr<State> state,
                                                  std::optional<std::uint64_t> expected_generation, std::string method,
                                                  std::string path_and_query, HeaderPairs headers, Bytes body,
                                                  std::optional<std::size_t> max_answer_bytes = std::nullopt);
asio::awaitable<RoadResult> send_internal_request(std::shared_ptr<State> state,
                                                  std::optional<std::uint64_t> expected_generation, std::string method,
                                                  std::string path_and_query, HeaderPairs headers, Bytes body,
                                                  LocalRoads roads,
                                                  std::optional<std::size_t> max_answer_bytes = std::nullopt);


}  // namespace vn
