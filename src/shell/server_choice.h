// Which server the program works with at start: the one a policy fixes, else the stored one when it is
// acceptable, else the built-in server.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/policies.h"
#include "common/url.h"

namespace vn::shell {

// A typed or stored server address as a server URL: trimmed, "https://" put in front when it holds no
// "://"; accepted only as https without user or password, path "/", no query or fragment, and an IP host
// or a domain with a dot that is not "localhost", does not end with "." and does not begin with
// "varnelo-app-ui.".
std::optional<Url> normalize_server_address(std::string_view address);

struct ServerChoice {
    Url url;
    bool known = false;    // from the policy or the stored setting, not the built-in default
    bool changed = false;  // known, and the stored setting is missing or another text
};

// `stored` is the setting "server" (none when missing or unreadable); `built_in` the built-in server.
ServerChoice choose_server(const Policies& policies, const std::optional<std::string>& stored, const Url& built_in);

}  // namespace vn::shell
