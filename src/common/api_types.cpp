#include "common/api_types.h"

#include <algorithm>

namespace vn {

std::size_t max_body_of(std::string_view path) {
    if (path.starts_with("/app/")) return kMaxCommandBody;
    return path == "/api/upload" ? kMaxUploadBody : kMaxApiBody;
}

bool ApiRequest::body_blank() const {
    return std::all_of(body.begin(), body.end(), [](std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

const JsonRead& ApiRequest::json_body() const {
    if (!parsed_body) parsed_body = std::make_shared<const JsonRead>(read_json(ByteView(body)));
    return *parsed_body;
}

}  // namespace vn
