// Rules about server addresses: the built-in server, the host label windows show, what counts as a server
// address the user typed, the mail domain of an e-mail address, and the addresses discovery asks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/url.h"

namespace vn::gate {

// The built-in server URL (a build setting).
Url default_server_url();
// True when the URL has the built-in server's scheme, host and port.
bool is_default_server(const Url& url);
// The host, with ":" and the port when the URL names one other than the scheme's default.
std::string server_host_label(const Url& url);

// A typed server address as a server URL: "https://" is put in front when the text has no "://"; only
// https with a host, no user or password, the path "/" and no query or fragment; a domain host must not be
// "localhost", must hold a "." but not end with one, and must not be the interface's own host.
std::optional<Url> normalize_server_address(std::string_view text);

// The mail domain of an e-mail address (lower case, IDNA-encoded): the part after the last "@", one final
// "." dropped; none when the local part is empty or holds white space, or the domain is no domain name
// of two or more labels.
std::optional<std::string> email_domain(std::string_view text);

// "/api/app/discover?domain=<domain>" at the built-in server.
std::optional<Url> discover_server(std::string_view domain);

enum class DiscoveryVerdict { found, none, throttled, failed };
// 429: throttled; another status than 200, or a body without a boolean "found": failed.
DiscoveryVerdict read_discovery_answer(std::uint16_t status, ByteView body);

// The autodiscover addresses of the domain, "autodiscover." first, then "varnelomail.".
std::vector<Url> autodiscover_urls(std::string_view domain);

}  // namespace vn::gate
