#include "common/json.h"

#include <climits>
#include <set>
#include <vector>

namespace vn {

namespace {

bool depth_within_limit(std::string_view text) {
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return true;
}

}  // namespace

std::optional<json> parse_json(std::string_view text) {
    if (!depth_within_limit(text)) return std::nullopt;
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

std::optional<json> parse_json(ByteView data) {
    return parse_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<ordered_json> parse_ordered_json(std::string_view text) {
    if (!depth_within_limit(text)) return std::nullopt;
    ordered_json v = ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

JsonRead read_json(std::string_view text) {
    JsonRead read;
    if (!depth_within_limit(text)) return read;
    // The member names of the objects open at this point of the parse, innermost last.
    std::vector<std::set<std::string>> open;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open.empty()) open.pop_back();
        } else if (event == json::parse_event_t::key && !open.empty() && parsed.is_string()) {
            if (!open.back().insert(parsed.get_ref<const std::string&>()).second) read.duplicate_members = true;
        }
        return true;
    };
    json value = json::parse(text.begin(), text.end(), watch, false);
    if (!value.is_discarded()) read.value = std::move(value);
    return read;
}

JsonRead read_json(ByteView data) {
    return read_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<json> parse_json_no_duplicates(std::string_view text) {
    JsonRead read = read_json(text);
    if (read.duplicate_members) return std::nullopt;
    return std::move(read.value);
}

std::string dump_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_json(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<std::string> json_string(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<long long> json_int(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
        return std::nullopt;
    return it->get<long long>();
}

std::optional<bool> json_bool(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

const json* json_member(const json& object, std::string_view key, json::value_t type) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->type() == type ? &*it : nullptr;
}

}  // namespace vn
