/*
 * Decides which texts name a server and builds the addresses used to find one. Typed addresses and
 * mail domains both go through the URL parser, and the checks then look at its normalized host
 * rather than at the raw text. For discovery, email_domain yields the domain that discover_server
 * and autodiscover_urls put into their URLs, and read_discovery_answer turns the reply's status
 * and body into a verdict.
 */
#include "gate/server_address.h"

#include "common/ascii.h"
#include "common/fail_fast.h"
#include "common/form_urlencoded.h"
#include "common/json.h"
#include "common/white_space.h"

namespace vn::gate {

namespace {

// A serialized host is an IP address when it is bracketed (IPv6) or its last label is a number: the URL
// parser turns every host ending in a number into IPv4 or refuses it.
bool is_ip_host(std::string_view host) {
    if (host.starts_with('[')) return true;
    auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // A host ending in a dot has an empty last label, which the loop below would otherwise accept
    // as a number.
    if (last.empty()) return false;
    for (char c : last)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

Url default_server_url() {
    auto url = Url::parse(VARNELO_DEFAULT_SERVER_URL);
    // The build setting must parse: the dereference below relies on fail_fast not returning.
    if (!url) fail_fast("feste Adresse");
    return *url;
}

bool is_default_server(const Url& url) {
    Url d = default_server_url();
    // Path and query play no part, and the default port is filled in, so an https URL with and
    // without ":443" compare equal.
    return url.scheme() == d.scheme() && url.host() == d.host() && url.port_or_default() == d.port_or_default();
}

std::string server_host_label(const Url& url) {
    std::string label = url.host().value_or("");
    if (url.port()) label += ":" + std::to_string(*url.port());
    return label;
}

std::optional<Url> normalize_server_address(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    std::string input(trimmed);
    if (input.find("://") == std::string::npos) input = "https://" + input;
    auto url = Url::parse(input);
    if (!url || url->scheme() != "https") return std::nullopt;
    if (!url->username().empty() || !url->password().empty()) return std::nullopt;
    if (url->path() != "/" || url->query() || url->fragment()) return std::nullopt;
    if (!url->host() || url->host()->empty()) return std::nullopt;
    const std::string& host = *url->host();
    // Addresses leave before the name rules, which would refuse an IPv6 host for having no dot.
    if (is_ip_host(host)) return std::move(*url);
    if (host == "localhost" || host.find('.') == std::string::npos || host.ends_with('.') ||
        host.starts_with("varnelo-app-ui."))
        return std::nullopt;
    // host refers into url, so the move has to come after its last use.
    return std::move(*url);
}

std::optional<std::string> email_domain(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    auto at = trimmed.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view local = trimmed.substr(0, at);
    if (local.empty() || has_white_space(local)) return std::nullopt;
    std::string_view domain = trimmed.substr(at + 1);
    if (domain.ends_with('.')) domain.remove_suffix(1);
    if (domain.empty()) return std::nullopt;
    // These characters would let the parser take part of the text for a path, port or user:
    // "example.com/x" would otherwise pass as the host example.com.
    if (domain.find_first_of("/?#@:[]\\ ") != std::string_view::npos) return std::nullopt;
    auto url = Url::parse("https://" + std::string(domain) + "/");
    if (!url || !url->host() || url->host()->empty() || is_ip_host(*url->host())) return std::nullopt;
    const std::string& host = *url->host();
    // Walks the labels of the parsed host. "a..b" fails on its empty middle label, and "example"
    // ends with a count of 1, below the two required.
    size_t labels = 0, start = 0;
    while (true) {
        auto dot = host.find('.', start);
        std::string_view label = std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty()) return std::nullopt;
        ++labels;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (labels < 2) return std::nullopt;
    return host;
}

std::optional<Url> discover_server(std::string_view domain) {
    Url base = default_server_url();
    auto url = Url::parse("/api/app/discover", &base);
    if (!url) return std::nullopt;
    // Encoding keeps a "&" or "=" in the domain from being read as a further parameter.
    url->set_query("domain=" + form_encode(domain));
    return std::move(*url);
}

DiscoveryVerdict read_discovery_answer(std::uint16_t status, ByteView body) {
    // Tested before the general status check, which would report 429 as failed. The body is parsed
    // only for 200.
    if (status == 429) return DiscoveryVerdict::throttled;
    if (status != 200) return DiscoveryVerdict::failed;
    auto parsed = parse_json(body);
    if (!parsed) return DiscoveryVerdict::failed;
    auto found = json_bool(*parsed, "found");
    if (!found) return DiscoveryVerdict::failed;
    return *found ? DiscoveryVerdict::found : DiscoveryVerdict::none;
}

std::vector<Url> autodiscover_urls(std::string_view domain) {
    std::vector<Url> out;
    for (const char* prefix : {"autodiscover", "varnelomail"}) {
        // The domain goes into the host unescaped, so it should have the form email_domain
        // returns. An address that does not parse is left out, so the list may be shorter or
        // empty.
        auto url = Url::parse(std::string("https://") + prefix + "." + std::string(domain) +
                              "/autodiscover/autodiscover.json?Protocol=varnelomail");
        if (url) out.push_back(std::move(*url));
    }
    return out;
}

}  // namespace vn::gate
