// Whether an address leads to a server of the right kind (the server check), and the one-off requests
// that the check and the discovery send: each with a client of its own, short limits and a small cap.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"
#include "common/url.h"

namespace vn::platform {
class SteadyClock;
}

namespace vn::gate {

// Answer bodies of the probes are read up to this size; a longer one counts as empty.
inline constexpr std::size_t kProbeBodyLimit = 16384;

// What the probes' clients are built with besides the common settings; tests name their trust root.
struct ProbeOptions {
    std::vector<std::string> connect_to;  // the test build's host mapping (probe_connect_to)
    std::optional<std::string> ca_file;   // none: the default trust roots
    std::chrono::milliseconds total_limit = std::chrono::seconds(8);  // the whole exchange, redirects included
    std::shared_ptr<const platform::SteadyClock> clock;  // the time the limits run on; none: the system's
};
ProbeOptions default_probe_options();

struct FetchedDocument {
    std::uint16_t status = 0;
    std::string content_type;  // empty when missing or not visible ASCII and tabs
    Bytes body;                // at most kProbeBodyLimit bytes; empty when the answer was longer
};

// One GET with "Accept: application/json": 5 s to connect, 8 s in all (options.total_limit) for the
// request and the redirects it follows, at most two of them and only to https. A transport failure is the
// client's error.
asio::awaitable<Result<FetchedDocument>> fetch_json(Url url, ProbeOptions options);

enum class ServerCheck { found, too_old, certificate, unreachable };

// GET "/api/app/bootstrap": 200, 401 or 403 with a JSON content type is a server of the right kind, any
// other answer too_old; a failure that mentions the certificate is certificate, any other unreachable.
asio::awaitable<ServerCheck> check_server(Url url, ProbeOptions options);

// The command answer for a checked URL: {"status":"found","server","host","cloud"} or the status word with
// the host label.
json check_result(const Url& url, ServerCheck check);

}  // namespace vn::gate
