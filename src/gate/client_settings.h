// The settings the program's HTTP clients take for a server URL (user agent, trust roots, proxy), and the
// gateway's own client built from them.
#pragma once
#include <memory>
#include <string_view>

#include "gate/http_client.h"
#include "gate/proxy.h"
#include "platform/steady_clock.h"

namespace vn::gate {

// The common settings for requests to a server URL: user agent, trust roots and the proxy (a proxy named
// by automatic configuration serves every request; else the automatic system proxy). No time limits.
HttpClientSettings configure_http_client(std::string_view server_url, const ProxySources& sources);
HttpClientSettings configure_http_client(std::string_view server_url);

// The gateway's client for a server URL: configure_http_client, connect limit 5 s, total limit 300 s per
// request (on `clock`, none: the system's), no redirects followed, up to four loops of its own. A client
// that cannot be built ends the process ("HTTP-Client").
std::shared_ptr<HttpClient> build_http_client(std::string_view server_url, const ProxySources& sources,
                                              std::shared_ptr<const platform::SteadyClock> clock = nullptr);
std::shared_ptr<HttpClient> build_http_client(std::string_view server_url);

}  // namespace vn::gate
