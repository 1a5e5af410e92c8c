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
