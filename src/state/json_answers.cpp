/*
 * Builds the local API's JSON answers. Each overload ends in the one that takes bytes, which sets
 * the status and the same two headers, so a change to the headers there reaches them all.
 */
#include "state/json_answers.h"

#include <utility>

namespace vn {

ApiResponse json_response(std::uint16_t status, Bytes body) {
    ApiResponse response;
    response.status = status;
    response.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
    response.body = std::move(body);
    return response;
}

ApiResponse json_response(std::uint16_t status, const json& value) {
    return json_response(status, dump_json_bytes(value));
}

// The body is moved through both calls, so a large one is not copied.
ApiResponse json_response_ok(Bytes body) { return json_response(200, std::move(body)); }

ApiResponse json_response_ok(const json& value) { return json_response(200, value); }

ApiResponse json_response_text(std::uint16_t status, std::string_view text) {
    return json_response(status, to_bytes(text));
}

ApiResponse json_value_response(const json& value) { return json_response(200, value); }

}  // namespace vn
