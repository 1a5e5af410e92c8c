// One request to the local API and its answer, as the UI scheme, the outbox loop and the program's own
// background work hand them to the router.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/header_pairs.h"
#include "common/json.h"

namespace vn {

struct State;


// The largest bodies the local API takes, checked before a body is read whole. An upload (an
// attachment, a protected message with its attachments) is kept as it came, never read as JSON; a JMAP
// or workspace body may be as large as a server accepts at most; a desktop command's body is a small
// JSON object (a message to protect with its texts at the most).
inline constexpr std::size_t kMaxUploadBody = std::size_t(256) << 20;
inline constexpr std::size_t kMaxApiBody = std::size_t(64) << 20;
inline constexpr std::size_t kMaxCommandBody = std::size_t(8) << 20;
// The cap of the road a path takes; kMaxUploadBody is the largest.
std::size_t max_body_of(std::string_view path);

struct ApiRequest {
    HeaderPairs headers;          // lower-case names; values of visible ASCII or tab only
    std::string method;           // as received; compared byte for byte
    std::string path;             // without query, percent-encoding kept, "/" when empty
    std::string path_and_query;   // the path and its query exactly as received
    Bytes body;                   // the complete body, copied before the call
    std::shared_ptr<State> state; // the local API's shared object (none only where a caller has none)

    // The body read as JSON on first use; every later reader, copies of the request included, takes
    // this one reading. The body is not changed once it has been read.
    const JsonRead& json_body() const;
    // Empty or JSON white space only: a body that says nothing, read as no members.
    bool body_blank() const;
    mutable std::shared_ptr<const JsonRead> parsed_body{};
};

struct ApiResponse {
    std::uint16_t status = 200;
    HeaderPairs headers;
    Bytes body;
};

// The value of the first header of that lower-case name.
inline std::optional<std::string_view> header_value(const HeaderPairs& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

}  // namespace vn
