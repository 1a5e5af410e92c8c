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

// SAX handler that builds nothing and only watches for repeated member names.
struct DuplicateFinder : nlohmann::json_sax<json> {
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (!keys.back().insert(k).second) {
            duplicate = true;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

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

std::optional<json> parse_json_no_duplicates(std::string_view text) {
    if (!depth_within_limit(text)) return std::nullopt;
    DuplicateFinder finder;
    if (!json::sax_parse(text.begin(), text.end(), &finder, json::input_format_t::json, false) || finder.duplicate)
        return std::nullopt;
    return parse_json(text);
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
