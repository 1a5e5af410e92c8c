#include "common/api_types.h"

namespace vn {

const JsonRead& ApiRequest::json_body() const {
    if (!parsed_body) parsed_body = std::make_shared<const JsonRead>(read_json(ByteView(body)));
    return *parsed_body;
}

}  // namespace vn
