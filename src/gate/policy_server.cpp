/*
 * Parses the policy's server text and yields its URL only when that is https with a non-empty
 * host.
 */
#include "gate/policy_server.h"

namespace vn::gate {

std::optional<Url> policy_server_url(const Policies& policies) {
    if (!policies.server_url) return std::nullopt;
    auto url = Url::parse(*policies.server_url);
    if (!url || url->scheme() != "https" || !url->host() || url->host()->empty()) return std::nullopt;
    return *url;
}

}  // namespace vn::gate
