// The desktop command "/app/smime/open": fetches a stored message, opens it, judges the S/MIME signer
// (chain, revocation lists), keeps, confirms or forgets the signer's certificate, and answers what the
// user is to see. Every answer has status 200.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/bytes.h"
#include "common/json.h"

namespace vn {
class AppCommandHandlers;
}
namespace vn::gate {
class HttpClient;
}

namespace vn::secure {

// A GET on the local API's road (the server, or a private account's bridge): the body of a 200 answer,
// else none. The local API hands it in, since this floor cannot reach the road itself.
using BlobRoad = std::function<asio::awaitable<std::optional<Bytes>>(std::shared_ptr<State>, std::string path)>;

// An offline blob from the store, else GET "/api/blob/..." of the server or of the private account.
asio::awaitable<std::optional<Bytes>> fetch_blob_for_account(std::shared_ptr<State> state, const BlobRoad& road,
                                                             std::string blob_id, std::optional<std::string> account_id);

asio::awaitable<ApiResponse> smime_open_command(std::shared_ptr<State> state, json body, BlobRoad road);

// The client that fetches signers' revocation lists (no cookies or credentials, http and https only);
// tests point it at loopback.
void set_signer_crl_client(std::shared_ptr<gate::HttpClient> client);

void install_open_commands(AppCommandHandlers& handlers, BlobRoad road);

}  // namespace vn::secure
