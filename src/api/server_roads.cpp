#include <utility>

#include "api/local_api.h"

namespace vn {

namespace {

// The gateway's forwarding to the user's server is not in the program yet: every request that would
// leave for the server fails as not sent, and the router answers it offline.
asio::awaitable<Result<ApiResponse>> not_sent(std::shared_ptr<gate::Gate>, std::optional<std::uint64_t>, std::string,
                                              std::string, HeaderPairs, Bytes, bool) {
    co_return fail("not_sent", "no road to the server");
}

}  // namespace

const LocalRoads& default_local_roads() {
    static const LocalRoads roads{
        not_sent,
        [](ApiRequest request, std::shared_ptr<State> state, std::string account_id) {
            return bridge::serve_private_account_request(std::move(request), std::move(state), std::move(account_id));
        }};
    return roads;
}

}  // namespace vn
