// Sending one local API request to the current server: the proof, the session cookies, the client and
// origin headers and the allowed request headers go out; the allowed answer headers, the body and the
// status come back, and the answer's cookies and date update the session and the clock offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "common/api_types.h"
#include "common/result.h"
#include "gate/gate.h"
#include "gate/http_client.h"

namespace vn::gate {

inline constexpr const char* kClientHeader = "app/" VARNELO_VERSION;

// Error codes of forward_to_server besides the HTTP client's own (http_error) and the URL parser's.
namespace forward_error {
inline constexpr const char* session_changed = "session_changed";
inline constexpr const char* invalid_method = "invalid HTTP method";
inline constexpr const char* foreign_target = "foreign_target";  // the path named another server
}  // namespace forward_error

// Sends the request to the current server and yields its answer, whatever the status (redirects come back
// as they are). Fails with "session_changed" when the session moved since `expected_generation` (when
// given) or while the request was being prepared: a request never goes out with one server's cookies or
// proof to another. With `session_change`, an answer that changes cookies raises the generation.
// The body returned is the decoded body; the server's "content-length" is not passed on. With
// `max_answer_bytes`, a larger answer fails with "too_large" as it arrives, read no further.
asio::awaitable<Result<ApiResponse>> forward_to_server(std::shared_ptr<Gate> gate,
                                                       std::optional<std::uint64_t> expected_generation,
                                                       std::string method, std::string path_and_query,
                                                       HeaderPairs headers, Bytes body, bool session_change,
                                                       std::optional<std::size_t> max_answer_bytes = std::nullopt);

// Learns the clock offset from a HEAD request to the server URL. Only a connection failure or time-out
// is an error (and starts the back-off); other failures count as success.
asio::awaitable<Status> sync_server_clock(std::shared_ptr<Gate> gate);

// The answer headers that may go back to the interface: content-type, content-disposition, cache-control,
// etag, content-range and accept-ranges with plain-text values, one pair per value, names in lower case.
HeaderPairs filter_response_headers(HeaderPairs headers);

// The request headers the server may see: content-type, accept, accept-language, range and if-none-match,
// in the request's order, names as received.
HeaderPairs allowed_request_headers(const HeaderPairs& headers);

// A method text that may be sent: one or more token characters.
bool is_http_method(std::string_view method);

}  // namespace vn::gate
