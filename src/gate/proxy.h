// Which proxy a request to the user's server takes: the platform's automatic proxy configuration first
// (a proxy list read for one URL), else the fixed system proxy from the environment variables and the
// user's Internet Settings. No proxy script is ever fetched or run here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::platform {
class Registry;
}

namespace vn::gate {

// A proxy URL ("http://host:port", "socks5://host:port" ...) or none for a direct connection.
using ProxyChoice = std::optional<std::string>;

// What the user's proxy settings say about automatic configuration.
struct AutoProxyConfig {
    bool auto_detect = false;
    std::optional<std::string> auto_config_url;
};

// The platform's automatic proxy configuration. Linux has no such facility: its backend reports none.
class AutoProxyResolver {
public:
    virtual ~AutoProxyResolver() = default;
    // The current user's automatic settings; none when they cannot be read.
    virtual std::optional<AutoProxyConfig> settings() = 0;
    // The proxy list (entries split by ';' or ' ', e.g. "a:1;https=b:2" or "DIRECT") that automatic
    // configuration names for url; none when it names no proxy or the lookup failed.
    virtual std::optional<std::string> proxy_list_for(std::string_view url, const AutoProxyConfig& config) = 0;
};

// The Linux backend: no automatic configuration, so it never names a proxy.
std::shared_ptr<AutoProxyResolver> platform_auto_proxy_resolver();

// Reads a proxy list as the automatic configuration hands it out: the first "https=" entry, else the
// first entry; "DIRECT" means none; an entry without "://" gets "http://" in front; it must read as a URL.
ProxyChoice proxy_from_list(std::string_view list);

// The proxy that automatic configuration names for url, or none.
ProxyChoice system_proxy_for_url(std::string_view url, AutoProxyResolver& resolver);
ProxyChoice system_proxy_for_url(std::string_view url);  // with platform_auto_proxy_resolver()

// A proxy text as the user wrote it, made usable: "http://" in front when it names no scheme; only
// http, https, socks4, socks4a, socks5 and socks5h are accepted; none when it does not form a proxy URL.
ProxyChoice normalize_proxy_url(std::string_view text);

// The user's fixed proxy values under "Software\Microsoft\Windows\CurrentVersion\Internet Settings".
struct InternetSettings {
    std::optional<std::uint32_t> proxy_enable;   // ProxyEnable (REG_DWORD); on when 1
    std::optional<std::string> proxy_server;     // ProxyServer: "host:port" or "http=h:p;https=h:p;socks=h:p"
    std::optional<std::string> proxy_override;   // ProxyOverride: ';'-separated patterns, "<local>"
};

// The current user's Internet Settings from the registry stand-in; a missing or mistyped value stays none.
InternetSettings internet_settings_from_registry(platform::Registry& registry);

// Sources the automatic system proxy reads; tests hand in their own instead of the process's.
struct ProxySources {
    std::function<std::optional<std::string>(const std::string& name)> env;  // an environment variable
    std::function<InternetSettings()> internet_settings;
    std::shared_ptr<AutoProxyResolver> auto_proxy;
};

// The process environment, the Internet Settings of the program's registry hives and the platform resolver.
ProxySources default_proxy_sources();

// How a client routes each request.
struct ProxyRouting {
    // Bypass rules in one of two spellings: NO_PROXY ("," or space separated host or domain names,
    // ".domain", "*", IP addresses and CIDR ranges) or ProxyOverride (";"-separated wildcard patterns,
    // "<local>" for host names without a dot).
    enum class BypassStyle { no_proxy, proxy_override };
    struct Route {
        std::string proxy;
        std::vector<std::string> bypass;
        BypassStyle style = BypassStyle::no_proxy;
    };

    // A proxy that serves every request of the client; when set, the routes below are not used.
    ProxyChoice fixed;
    // The automatic system proxy per scheme of the request URL.
    std::optional<Route> http, https;

    // The proxy for one request URL, or none for a direct connection.
    ProxyChoice proxy_for(std::string_view url) const;
};

// The automatic system proxy: http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY with
// no_proxy/NO_PROXY (lower case first); for a scheme without one of these, the Internet Settings' ProxyServer
// with ProxyOverride when ProxyEnable is 1.
ProxyRouting automatic_proxy_routing(const ProxySources& sources);

// Whether host (lower case, IPv6 without brackets) matches one bypass list.
bool proxy_bypassed(std::string_view host, const std::vector<std::string>& bypass, ProxyRouting::BypassStyle style);

}  // namespace vn::gate
