#include "common/jmap.h"

namespace vn {

namespace {

// "description" when the object has one, else "type"; the text only when that member is a string.
std::optional<std::string> described(const json& object) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("description");
    if (it == object.end()) it = object.find("type");
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> jmap_response_error(ByteView body) {
    auto doc = parse_json(body);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto responses = doc->find("methodResponses");
    if (responses == doc->end() || !responses->is_array()) return std::nullopt;
    for (const auto& entry : *responses) {
        if (!entry.is_array() || entry.empty() || !entry[0].is_string()) return std::nullopt;
        if (entry[0].get_ref<const std::string&>() == "error") {
            if (entry.size() >= 2) {
                if (auto text = described(entry[1])) return text;
            }
            return std::string("error");
        }
        if (entry.size() < 2 || !entry[1].is_object()) continue;
        for (const char* name : {"notCreated", "notUpdated", "notDestroyed"}) {
            auto it = entry[1].find(name);
            if (it == entry[1].end() || !it->is_object() || it->empty()) continue;
            // json keeps members in byte order, so begin() is the first key in ascending order.
            if (auto text = described(it->begin().value())) return text;
            return std::string("refused");
        }
    }
    return std::nullopt;
}

std::optional<std::string> address_email(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("email");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vn
