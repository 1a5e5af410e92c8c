// The desktop command "/app/smime/send": a composed message signed and/or encrypted with S/MIME or
// OpenPGP, whichever the sender's identities and the recipients' certificates and keys allow, then
// uploaded and submitted on the local API's road exactly as the web interface would send it (the user's
// server, a private account, or the offline outbox while the server is away).
#pragma once
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/json.h"
#include "secure/open/open_command.h"

namespace vn {
class AppCommandHandlers;
}

namespace vn::secure {

// One request on the local API's road; this floor cannot reach the road itself, so the local API
// hands it in.
using LocalRoad = std::function<asio::awaitable<ApiResponse>(ApiRequest request)>;

// The two header lines a message for the user's server carries above its protected content.
inline constexpr const char* kSendExtraHeader = "X-Varnelo-Client: app/" VARNELO_VERSION "\r\nX-Varnelo-Disclaimer: skip";

// {"ok":true,"queued":b} or {"ok":false,"error":...}; see the command's answers.
asio::awaitable<json> secure_send(std::shared_ptr<State> state, json request, LocalRoad road, BlobRoad blob_road);

void install_send_commands(AppCommandHandlers& handlers, LocalRoad road, BlobRoad blob_road);

}  // namespace vn::secure
