// The "varnelo-app-ui" scheme: serves the embedded web front end and hands "/api/", "/app/" and
// "/branding/" requests that come from the program's own page to the local API.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/url.h"
#include "platform/shell.h"

namespace vn::shell {

inline constexpr const char* kUiScheme = "varnelo-app-ui";
// The fixed https origin the shell maps the scheme to; the only Origin a protected request may carry.
inline constexpr std::string_view kUiOrigin = "https://varnelo-app-ui.localhost";
// Sent with the index page only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; worker-src blob:; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; font-src 'self' data:; connect-src 'self'; frame-src 'self' blob: data:; "
    "base-uri 'self'; form-action 'self'";

// The scheme handler: starts a task for the request on the run time (found in the shell's managed state)
// and returns at once; the task answers through the responder.
void spawn_ui_request(platform::Shell& shell, platform::SchemeRequest request, platform::SchemeResponder respond);
// Registers the scheme with the shell, its requests going to spawn_ui_request.
void register_ui_scheme(platform::Shell& shell);

// Computes the answer for one request and hands it to the responder exactly once. `state` travels to the
// local API with accepted protected requests.
asio::awaitable<void> serve_ui_request(std::shared_ptr<State> state, platform::SchemeRequest request,
                                       platform::SchemeResponder respond);

// The answer itself; accepted protected requests go to `local_api` (the router unless a caller gives another).
using LocalApi = std::function<asio::awaitable<ApiResponse>(ApiRequest)>;
asio::awaitable<platform::SchemeResponse> ui_response(std::shared_ptr<State> state, platform::SchemeRequest request);
asio::awaitable<platform::SchemeResponse> ui_response(std::shared_ptr<State> state, platform::SchemeRequest request,
                                                      const LocalApi& local_api);

// The answer in the web view's form. Headers that HTTP does not allow (name not a token, value with a
// control character) are left out, status and body kept; a status outside 100 to 999 becomes 500 with no
// headers and an empty body.
platform::SchemeResponse build_ui_response(std::uint16_t status, const HeaderPairs& headers, Bytes body);

// (lower-case name, value), or none when the value holds a byte outside 0x20 to 0x7E other than a tab.
std::optional<std::pair<std::string, std::string>> checked_header_value(std::string_view name, std::string_view value);

// The request's headers for the local API: checked pairs grouped by name, names in the order they first
// appear, the values of a name in the order received.
HeaderPairs grouped_request_headers(const HeaderPairs& headers);

// The URL of an app page: the UI origin followed directly by `path` (which begins with "/"). The text is
// fixed, so it always parses; if it ever did not, the process stops with "feste Adresse".
Url app_ui_url(std::string_view path);

// Scheme, "://" and host (empty when there is none); the port is not part of it.
std::string url_origin_text(const Url& url);

}  // namespace vn::shell
