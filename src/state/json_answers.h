// Builders for the local API's JSON answers: "content-type" "application/json" and "cache-control"
// "no-store", in this order, around the body.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/api_types.h"
#include "common/json.h"

namespace vn {

ApiResponse json_response(std::uint16_t status, Bytes body);
// The value written compactly (invalid UTF-8 replaced); json_response(200, {{"ok", true}}) works.
ApiResponse json_response(std::uint16_t status, const json& value);
// A record whose member order is fixed keeps it.
template <class T>
    requires std::same_as<T, ordered_json>
ApiResponse json_response(std::uint16_t status, const T& value) {
    return json_response(status, to_bytes(dump_json(value)));
}
// A text is no JSON value here: a fixed JSON text goes through json_response_text, so that a literal such
// as R"({"ok":true})" is never sent as a JSON string.
template <class T>
    requires std::convertible_to<const T&, std::string_view>
ApiResponse json_response(std::uint16_t status, const T& text) = delete;

ApiResponse json_response_ok(Bytes body);
ApiResponse json_response_ok(const json& value);
template <class T>
    requires std::convertible_to<const T&, std::string_view>
ApiResponse json_response_ok(const T& text) = delete;

// A fixed JSON text, copied as the body.
ApiResponse json_response_text(std::uint16_t status, std::string_view text);

// The value written compactly, status 200.
ApiResponse json_value_response(const json& value);

// A record with only its "status", as the server commands answer.
inline json status_only(const char* status) { return json{{"status", status}}; }

// Answers many commands share.
inline ApiResponse ok_true_response() { return json_response_text(200, R"({"ok":true})"); }
inline ApiResponse offline_response() { return json_response_text(503, R"({"error":"offline"})"); }
// A command that could not be done, as the interface expects it: 200 with "ok" false and the reason.
inline ApiResponse refusal_response(std::string_view error) {
    return json_response_ok(json{{"ok", false}, {"error", error}});
}

}  // namespace vn
