#include "gate/server_address.h"

#include "common/fail_fast.h"

namespace vn::gate {

Url default_server_url() {
    auto url = Url::parse(VARNELO_DEFAULT_SERVER_URL);
    if (!url) fail_fast("VARNELO_DEFAULT_SERVER_URL is not a URL");
    return *url;
}

bool is_default_server(const Url& url) {
    Url d = default_server_url();
    return url.scheme() == d.scheme() && url.host() == d.host() && url.port_or_default() == d.port_or_default();
}

std::string server_host_label(const Url& url) {
    std::string label = url.host().value_or("");
    if (url.port()) label += ":" + std::to_string(*url.port());
    return label;
}

}  // namespace vn::gate
