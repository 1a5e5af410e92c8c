/*
 * Pins the JSON answers that the builders produce: the status, the exact two headers and the exact
 * body text. Overload rules are checked at compile time, then a table compares finished answers
 * with the expected text. Last, the built-in local API is run on a runtime to show that its 404
 * has the same shape.
 */
#include "state/json_answers.h"

#include <gtest/gtest.h>

#include "api/local_api.h"
#include "common/runtime.h"

namespace vn {
namespace {

// A text given where a JSON value is expected would be sent as a JSON string: it does not compile.
template <class T>
concept json_response_takes = requires(const T& v) { json_response(std::uint16_t{200}, v); };
// The concept yields false only if the call is rejected during overload resolution, so
// json_response has to refuse text in its declaration; an error inside its body would stop the
// build instead.
static_assert(!json_response_takes<const char*>);
static_assert(!json_response_takes<std::string>);
static_assert(!json_response_takes<std::string_view>);
static_assert(json_response_takes<json>);
static_assert(json_response_takes<ordered_json>);
static_assert(json_response_takes<Bytes>);

const HeaderPairs kJsonHeaders{{"content-type", "application/json"}, {"cache-control", "no-store"}};

TEST(JsonAnswers, ShapeOfEveryBuilder) {
    struct Row {
        ApiResponse response;
        std::uint16_t status;
        std::string body;
    };
    // An ordered_json keeps insertion order, so status precedes added in the text; a plain json
    // sorts its keys and would put added first.
    ordered_json fixed_order;
    fixed_order["status"] = "ok";
    fixed_order["added"] = 2;
    const std::vector<Row> rows = {
        {json_response(409, json{{"error", "session_changed"}}), 409, R"({"error":"session_changed"})"},
        {json_response(200, {{"ok", true}, {"next", ""}}), 200, R"({"next":"","ok":true})"},  // byte order
        {json_response(201, fixed_order), 201, R"({"status":"ok","added":2})"},
        {json_response(503, to_bytes("[1]")), 503, "[1]"},
        {json_response_ok(to_bytes("{}")), 200, "{}"},
        {json_response_ok(json::array()), 200, "[]"},
        {json_response_text(401, R"({"error":"no_server"})"), 401, R"({"error":"no_server"})"},
        {json_value_response(json{{"granted", false}}), 200, R"({"granted":false})"},
        {json_value_response(json("caf\xC3")), 200, "\"caf\xEF\xBF\xBD\""},  // invalid UTF-8 replaced
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(row.response.status, row.status);
        EXPECT_EQ(row.response.headers, kJsonHeaders);
        EXPECT_EQ(to_string(row.response.body), row.body);
    }
}

TEST(LocalApiStandIn, AnswersNotFound) {
    Runtime runtime(1, 1);
    ApiRequest request{{}, "POST", "/api/jmap", "/api/jmap", to_bytes("{}"), nullptr};
    ApiResponse r = block_on(runtime, handle_local_request(request));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers, kJsonHeaders);
    EXPECT_EQ(to_string(r.body), R"({"error":"not_found"})");
}

}  // namespace
}  // namespace vn
