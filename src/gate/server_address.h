// Small rules about server addresses: the built-in server and the host label windows show.
#pragma once
#include <string>

#include "common/url.h"

namespace vn::gate {

// The built-in server URL (a build setting).
Url default_server_url();
// True when the URL has the built-in server's scheme, host and port.
bool is_default_server(const Url& url);
// The host, with ":" and the port when the URL names one other than the scheme's default.
std::string server_host_label(const Url& url);

}  // namespace vn::gate
