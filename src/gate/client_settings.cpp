/*
 * Works out how requests to a server address travel: the settings functions pick the user agent
 * and the proxy, and the client builders lay limits, the redirect rule and the thread count over
 * them before the client is created. The overloads without `sources` take the default proxy
 * sources.
 */
#include "gate/client_settings.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/fail_fast.h"
#include "platform/cpus.h"

namespace vn::gate {

HttpClientSettings configure_http_client(std::string_view server_url, const ProxySources& sources) {
    HttpClientSettings s;
    s.user_agent = kUserAgent;
    ProxyChoice chosen;
    if (sources.auto_proxy) {
        // Without an automatic source, or when it names no proxy, `chosen` stays empty and the
        // routing below decides.
        if (auto p = system_proxy_for_url(server_url, *sources.auto_proxy)) chosen = normalize_proxy_url(*p);
    }
    if (chosen) s.proxy.fixed = chosen;
    else s.proxy = automatic_proxy_routing(sources);
    return s;
}

HttpClientSettings configure_http_client(std::string_view server_url) {
    return configure_http_client(server_url, default_proxy_sources());
}

std::shared_ptr<HttpClient> build_http_client(std::string_view server_url, const ProxySources& sources,
                                              std::shared_ptr<const platform::SteadyClock> clock) {
    auto s = configure_http_client(server_url, sources);
    s.connect_timeout = std::chrono::seconds(5);
    s.total_timeout = std::chrono::seconds(300);
    s.clock = std::move(clock);
    s.redirects = RedirectPolicy{0, true};
    // Half the processors, kept within 1 to 4: one gives 0 and so 1, six give 3, sixteen give 4.
    s.transfer_threads = std::clamp(platform::usable_cpus() / 2, 1u, 4u);
    auto client = HttpClient::create(std::move(s));
    if (!client) fail_fast("HTTP-Client");
    return std::move(*client);
}

std::shared_ptr<HttpClient> build_http_client(std::string_view server_url) {
    return build_http_client(server_url, default_proxy_sources());
}

}  // namespace vn::gate
