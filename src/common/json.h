// JSON helpers. `json` keeps object members in byte order of their names (the program's own records);
// `ordered_json` where a record fixes its member order. Parsing never throws; dumping is compact and
// replaces invalid UTF-8 instead of failing.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace vn {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deeper documents are refused before parsing: the tree walks below are recursive.
inline constexpr size_t kMaxJsonDepth = 256;

std::optional<json> parse_json(std::string_view text);
std::optional<json> parse_json(ByteView data);
std::optional<ordered_json> parse_ordered_json(std::string_view text);
// Like parse_json, but a document with a repeated member name in any object is refused.
std::optional<json> parse_json_no_duplicates(std::string_view text);

// One reading for readers that differ on repeated member names: the value as parse_json gives it (a
// repeated member keeps its last value) and whether any object repeated a member name.
struct JsonRead {
    std::optional<json> value;
    bool duplicate_members = false;
};
JsonRead read_json(std::string_view text);
JsonRead read_json(ByteView data);

std::string dump_json(const json& value);
std::string dump_json(const ordered_json& value);

// Typed member access that never throws: none when absent or of another type.
std::optional<std::string> json_string(const json& object, std::string_view key);
std::optional<long long> json_int(const json& object, std::string_view key);
std::optional<bool> json_bool(const json& object, std::string_view key);
// The member itself when it has that type, else null.
const json* json_member(const json& object, std::string_view key, json::value_t type);

}  // namespace vn
