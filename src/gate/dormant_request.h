// One request to a server whose session is dormant, with that server's own cookies and device proof,
// while the current session and the current server stay as they are.
#pragma once
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/bytes.h"
#include "common/result.h"
#include "common/url.h"
#include "gate/gate.h"

namespace vn::gate {

namespace dormant_error {
inline constexpr const char* not_dormant = "ruht nicht";  // the server holds no dormant session
}

struct DormantRequest {
    std::shared_ptr<Gate> gate;
    Url server;
    std::string method;
    std::string path;  // absolute, joined onto the server URL
    HeaderPairs headers;
    Bytes body;
    std::shared_ptr<const DeviceKey> key;  // signs a proof when given
};

struct DormantAnswer {
    std::uint16_t status = 0;
    Bytes body;
};

// Sends with a client of its own; the answer's cookies update the dormant jar (and the saved sessions)
// when the server still rests. Fails with "ruht nicht" when the server is current or has no dormant jar,
// also when it stops resting before the request goes out: a dormant request never takes the current
// session's cookies or proof, and never goes out with a jar the current session has taken over.
asio::awaitable<Result<DormantAnswer>> request_with_session(DormantRequest request);

}  // namespace vn::gate
