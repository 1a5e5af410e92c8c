/*
 * Turns proxy settings from several sources into one proxy URL, or none for a direct connection.
 * automatic_proxy_routing reads the environment, then the Internet Settings for a scheme still
 * without a proxy, and stores one route per scheme together with the bypass list of the source it
 * came from. ProxyRouting::proxy_for later picks a route by the request's scheme and drops it when
 * the host matches that list. The automatic configuration is a separate path: system_proxy_for_url
 * asks a resolver for a list and proxy_from_list picks one entry. A text that does not parse as a
 * URL is never handed out by either path.
 */
#include "gate/proxy.h"

#include "common/ascii.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/registry_read.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vn::gate {

namespace {

// Splits at each character of separators, trims the pieces and drops empty ones, so "a:1; b:2"
// split at "; " gives "a:1" and "b:2". The pieces are views into s and must not outlive its text.
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find_first_of(separators, start);
        if (end == std::string_view::npos) end = s.size();
        auto piece = ascii_trim(s.substr(start, end - start));
        if (!piece.empty()) out.push_back(piece);
        start = end + 1;
    }
    return out;
}

struct UrlParts {
    std::string scheme;
    std::string host;  // lower case; IPv6 without brackets
};

// Parses with curl's URL parser, which the client itself uses for the request.
std::optional<UrlParts> parse_url(std::string_view text) {
    // From here each path must reach curl_url_cleanup, so failures fall through with out still
    // empty instead of returning early.
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::string s(text);
    std::optional<UrlParts> out;
    // The flag lets schemes pass that curl cannot transfer, so a parsed URL says nothing about its
    // scheme being usable; callers compare the scheme themselves.
    if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        // Both start as null because the second get is not run when the first fails, and curl_free
        // accepts null.
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
            UrlParts p{ascii_lowered(scheme), ascii_lowered(host)};
            // curl gives an IPv6 host in brackets, which inet_pton refuses: "[::1]" becomes "::1"
            // here so that bypass entries can be compared with it.
            if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']')
                p.host = p.host.substr(1, p.host.size() - 2);
            out = std::move(p);
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

// Parsed IPv4 or IPv6 address bytes.
std::optional<std::vector<unsigned char>> parse_ip(std::string_view text) {
    // The result holds 4 or 16 bytes, so its length tells the family. Comparing bytes makes
    // spellings equal: "::1" and "0:0:0:0:0:0:0:1" give the same vector.
    std::string s(text);
    std::array<unsigned char, 16> buf{};
    if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.end());
    return std::nullopt;
}

bool ip_in_range(const std::vector<unsigned char>& ip, const std::vector<unsigned char>& net, unsigned bits) {
    if (ip.size() != net.size() || bits > ip.size() * 8) return false;
    for (unsigned i = 0; i < bits; ++i) {
        // Bit 9, for example, is in byte 1 with the mask 0x80 >> 1 = 0x40.
        unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
        if ((ip[i / 8] & mask) != (net[i / 8] & mask)) return false;
    }
    return true;
}

// Expects host in lower case and without brackets. The forms are tried from the most special to
// the plain name, and an entry recognised as a range or an address is decided there, never by the
// name rules at the end.
bool no_proxy_entry_matches(std::string_view host, std::string_view raw) {
    std::string entry = ascii_lowered(ascii_trim(raw));
    if (entry.empty()) return false;
    if (entry == "*") return true;
    if (entry.size() >= 2 && entry.front() == '[') {  // "[::1]" or "[::1]:port"
        auto close = entry.find(']');
        if (close == std::string::npos) return false;
        entry = entry.substr(1, close - 1);
    }
    if (auto slash = entry.find('/'); slash != std::string::npos) {  // CIDR range
        auto net = parse_ip(entry.substr(0, slash));
        auto ip = parse_ip(host);
        std::string bits_text = entry.substr(slash + 1);
        // At most three digits keep std::stoul from overflowing; a number such as 999 still gets
        // through and is refused by ip_in_range as longer than the address.
        if (!net || !ip || bits_text.empty() || bits_text.size() > 3 ||
            !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        return ip_in_range(*ip, *net, unsigned(std::stoul(bits_text)));
    }
    if (parse_ip(entry)) return parse_ip(host) == parse_ip(entry);
    // A port after a host name does not narrow the match.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) entry.resize(colon);
    // With the prefix gone, "*.example.com", ".example.com" and "example.com" all mean the same:
    // the domain itself and every host below it.
    if (entry.starts_with("*.")) entry.erase(0, 2);
    else if (entry.starts_with(".")) entry.erase(0, 1);
    if (entry.empty()) return false;
    if (host == entry) return true;
    // The dot before the suffix keeps the match on a label boundary: for "example.com",
    // "a.example.com" matches but "notexample.com" does not, as a "t" stands there. The size test
    // comes first so that the index cannot wrap around.
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

// Case-insensitive glob with '*' only; pattern and text are lower case.
bool glob_match(std::string_view pattern, std::string_view text) {
    // star is the place of the last '*' seen and mark the text position up to which it currently
    // reaches. Going back to the last star alone is enough, so no recursion is needed.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the star takes one more character and the rest of the pattern is tried
            // again: "*.corp" on "a.b.corp" first fails at "b", then succeeds from the second dot.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so what is left of the pattern may only have been stars, which match
    // nothing as well.
    return p == pattern.size();
}

bool override_entry_matches(std::string_view host, std::string_view raw) {
    std::string entry = ascii_lowered(ascii_trim(raw));
    if (entry.empty()) return false;
    // The colon test keeps an IPv6 address, which has no dot either, from counting as a local
    // name.
    if (entry == "<local>") return host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos;
    if (auto pos = entry.find("://"); pos != std::string::npos) entry.erase(0, pos + 3);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    return glob_match(entry, host);
}

// A variable that is blank counts as unset, so the next name gets its turn. The order of names is
// the order of preference.
std::optional<std::string> env_first(const ProxySources& s, std::initializer_list<const char*> names) {
    if (!s.env) return std::nullopt;
    for (const char* n : names) {
        auto v = s.env(n);
        if (v && !ascii_trim(*v).empty()) return std::string(ascii_trim(*v));
    }
    return std::nullopt;
}

// ProxyServer: "host:port" for every scheme, or "scheme=host:port" entries.
std::optional<std::string> registry_proxy_for(std::string_view server, std::string_view scheme) {
    auto entries = split_any(server, "; ");
    // One entry with "=" and no "://" makes the whole text per-scheme; the "://" test keeps a
    // plain proxy URL with a "=" in it from being taken for that form.
    bool per_scheme = std::any_of(entries.begin(), entries.end(), [](std::string_view e) {
        auto eq = e.find('=');
        return eq != std::string_view::npos && e.find("://") == std::string_view::npos;
    });
    if (!per_scheme) return entries.empty() ? std::nullopt : std::optional<std::string>(std::string(entries.front()));
    std::optional<std::string> socks;
    for (auto e : entries) {
        auto eq = e.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = ascii_lowered(ascii_trim(e.substr(0, eq)));
        std::string_view value = ascii_trim(e.substr(eq + 1));
        if (value.empty()) continue;
        if (key == scheme) return std::string(value);
        if (key == "socks" && !socks) {
            socks = value.find("://") == std::string_view::npos ? "socks4://" + std::string(value) : std::string(value);
        }
    }
    return socks;
}

// settings() returns a configuration with nothing switched on rather than none, which would mean
// that it could not be read. system_proxy_for_url then stops before it asks for a list.
class NoAutoProxy final : public AutoProxyResolver {
public:
    std::optional<AutoProxyConfig> settings() override { return AutoProxyConfig{}; }
    std::optional<std::string> proxy_list_for(std::string_view, const AutoProxyConfig&) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<AutoProxyResolver> platform_auto_proxy_resolver() { return std::make_shared<NoAutoProxy>(); }

ProxyChoice proxy_from_list(std::string_view list) {
    auto pieces = split_any(list, "; ");
    if (pieces.empty()) return std::nullopt;
    std::string_view entry = pieces.front();
    for (auto p : pieces) {
        if (p.starts_with("https=")) {
            entry = p.substr(6);
            break;
        }
    }
    entry = ascii_trim(entry);
    if (entry.empty()) return std::nullopt;
    // The upper-case copy serves only the comparison with "DIRECT"; the proxy returned keeps its
    // own spelling.
    std::string upper(entry);
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "DIRECT") return std::nullopt;
    std::string text = entry.find("://") != std::string_view::npos ? std::string(entry) : "http://" + std::string(entry);
    if (!parse_url(text)) return std::nullopt;
    return text;
}

// Unreadable settings, settings with nothing switched on, a failed lookup and a "DIRECT" answer
// all come out as none, so the caller cannot tell them apart. The lookup is made only when
// detection or a configuration URL is set.
ProxyChoice system_proxy_for_url(std::string_view url, AutoProxyResolver& resolver) {
    auto config = resolver.settings();
    if (!config) return std::nullopt;
    if (!config->auto_detect && !config->auto_config_url) return std::nullopt;
    auto list = resolver.proxy_list_for(url, *config);
    if (!list) return std::nullopt;
    return proxy_from_list(*list);
}

ProxyChoice system_proxy_for_url(std::string_view url) {
    auto resolver = platform_auto_proxy_resolver();
    return system_proxy_for_url(url, *resolver);
}

ProxyChoice normalize_proxy_url(std::string_view raw) {
    std::string_view t = ascii_trim(raw);
    if (t.empty()) return std::nullopt;
    std::string text = t.find("://") != std::string_view::npos ? std::string(t) : "http://" + std::string(t);
    auto parts = parse_url(text);
    if (!parts) return std::nullopt;
    static constexpr std::array<std::string_view, 6> accepted{"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(accepted.begin(), accepted.end(), parts->scheme) == accepted.end()) return std::nullopt;
    return text;
}

InternetSettings internet_settings_from_registry(platform::Registry& registry) {
    InternetSettings out;
    auto key = platform::reg_open_key(registry, platform::RegRoot::current_user,
                                      "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", platform::KEY_READ);
    if (!key) return out;
    if (auto enable = platform::reg_read_dword(*key, "ProxyEnable")) out.proxy_enable = *enable;
    if (auto server = platform::reg_read_string(*key, "ProxyServer")) out.proxy_server = std::move(*server);
    if (auto bypass = platform::reg_read_string(*key, "ProxyOverride")) out.proxy_override = std::move(*bypass);
    platform::release_reg_key(std::move(key));
    return out;
}

ProxySources default_proxy_sources() {
    ProxySources s;
    s.env = [](const std::string& name) { return platform::read_environment(name.c_str()); };
    // The hives are opened on each call, not when the sources are built, and are held just for
    // that one read.
    s.internet_settings = [] {
        platform::FileRegistry registry(platform::FileRegistry::default_user_hive(),
                                        platform::FileRegistry::default_machine_hive());
        return internet_settings_from_registry(registry);
    };
    s.auto_proxy = platform_auto_proxy_resolver();
    return s;
}

// Both matchers turn only their entry to lower case, so the host is lowered here once for the
// whole list.
bool proxy_bypassed(std::string_view host, const std::vector<std::string>& bypass, ProxyRouting::BypassStyle style) {
    std::string h = ascii_lowered(host);
    for (const auto& e : bypass) {
        bool hit = style == ProxyRouting::BypassStyle::no_proxy ? no_proxy_entry_matches(h, e) : override_entry_matches(h, e);
        if (hit) return true;
    }
    return false;
}

ProxyChoice ProxyRouting::proxy_for(std::string_view url) const {
    // The fixed proxy is returned before the URL is even parsed, so no bypass list applies to it.
    if (fixed) return fixed;
    auto parts = parse_url(url);
    if (!parts) return std::nullopt;
    const std::optional<Route>* route = parts->scheme == "https" ? &https : parts->scheme == "http" ? &http : nullptr;
    // The pointer is null for a scheme other than http and https; the optional behind it is empty
    // when no source named a proxy for the scheme. Both mean a direct connection.
    if (!route || !*route) return std::nullopt;
    if (proxy_bypassed(parts->host, (*route)->bypass, (*route)->style)) return std::nullopt;
    return (*route)->proxy;
}

// The no_proxy list must be complete before from_env runs, as each route takes its own copy of it.
ProxyRouting automatic_proxy_routing(const ProxySources& sources) {
    ProxyRouting routing;
    std::vector<std::string> no_proxy;
    if (auto np = env_first(sources, {"no_proxy", "NO_PROXY"})) {
        for (auto piece : split_any(*np, ", ")) no_proxy.emplace_back(piece);
    }
    auto all = env_first(sources, {"all_proxy", "ALL_PROXY"});
    auto from_env = [&](std::initializer_list<const char*> names) -> std::optional<ProxyRouting::Route> {
        auto v = env_first(sources, names);
        // all_proxy steps in only when the scheme's own variable is unset or blank. A value that
        // is set but does not normalize leaves the route empty, and the Internet Settings are
        // asked for that scheme.
        if (!v) v = all;
        if (!v) return std::nullopt;
        auto proxy = normalize_proxy_url(*v);
        if (!proxy) return std::nullopt;
        return ProxyRouting::Route{*proxy, no_proxy, ProxyRouting::BypassStyle::no_proxy};
    };
    routing.http = from_env({"http_proxy", "HTTP_PROXY"});
    routing.https = from_env({"https_proxy", "HTTPS_PROXY"});

    // The settings are not read at all when the environment has filled both routes. Otherwise only
    // the empty one is filled, so http may follow no_proxy while https follows the registry's
    // overrides.
    if (!routing.http || !routing.https) {
        InternetSettings is = sources.internet_settings ? sources.internet_settings() : InternetSettings{};
        if (is.proxy_enable == 1u && is.proxy_server) {
            std::vector<std::string> overrides;
            if (is.proxy_override) {
                for (auto piece : split_any(*is.proxy_override, ";")) overrides.emplace_back(piece);
            }
            auto from_registry = [&](std::string_view scheme) -> std::optional<ProxyRouting::Route> {
                auto entry = registry_proxy_for(*is.proxy_server, scheme);
                if (!entry) return std::nullopt;
                auto proxy = normalize_proxy_url(*entry);
                if (!proxy) return std::nullopt;
                return ProxyRouting::Route{*proxy, overrides, ProxyRouting::BypassStyle::proxy_override};
            };
            if (!routing.http) routing.http = from_registry("http");
            if (!routing.https) routing.https = from_registry("https");
        }
    }
    return routing;
}

}  // namespace vn::gate
