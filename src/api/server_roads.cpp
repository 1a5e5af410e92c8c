#include <utility>

#include "api/local_api.h"
#include "gate/forward.h"

namespace vn {

const LocalRoads& default_local_roads() {
    static const LocalRoads roads{
        gate::forward_to_server,
        [](ApiRequest request, std::shared_ptr<State> state, std::string account_id) {
            return bridge::serve_private_account_request(std::move(request), std::move(state), std::move(account_id));
        }};
    return roads;
}

}  // namespace vn
