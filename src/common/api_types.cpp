/*
 * Picks the body cap by the request's path and keeps the first JSON reading of a body.
 */
#include "common/api_types.h"

#include "common/ascii.h"

namespace vn {

std::size_t max_body_of(std::string_view path) {
    if (path.starts_with("/app/")) return kMaxCommandBody;
    return path == "/api/upload" ? kMaxUploadBody : kMaxApiBody;
}

bool ApiRequest::body_blank() const {
    // JSON's white space is the four of ascii_trim.
    return ascii_trim(as_chars(body)).empty();
}

const JsonRead& ApiRequest::json_body() const {
    // Set whatever the reading gave, so malformed JSON is not parsed again.
    if (!parsed_body) parsed_body = std::make_shared<const JsonRead>(read_json(ByteView(body)));
    return *parsed_body;
}

}  // namespace vn
