// JSON helpers. `json` keeps object members in byte order of their names (the program's own records);
// `ordered_json` where a record fixes its member order. Parsing never throws; dumping is compact and
// replaces invalid UTF-8 instead of failing.
#pragma once
#include <cstdint>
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
// What one reading may build: the tree's bytes, counted value by value while reading, stay within the
// floor and a multiple of the text; a text whose tree would take more counts as unreadable. Text and
// mail of every kind stays well below the multiple; a text of empty containers or tiny values reaches it.
inline constexpr size_t kJsonTreeFloor = size_t(1) << 20;
inline constexpr size_t kJsonTreeFactor = 12;
size_t json_tree_bound(size_t text_size, size_t factor = kJsonTreeFactor);

std::optional<json> parse_json(std::string_view text);
std::optional<json> parse_json(ByteView data);
std::optional<ordered_json> parse_ordered_json(std::string_view text);
// Like parse_json, but a document with a repeated member name in any object is refused. A reader whose
// texts are mostly one long string (a body in Base64) passes a smaller tree factor.
std::optional<json> parse_json_no_duplicates(std::string_view text, size_t tree_factor = kJsonTreeFactor);

// One reading for readers that differ on what they accept: the value as parse_json gives it (a repeated
// member keeps its last value), whether any object repeated a member name, and whether a string held the
// escape of a lone surrogate (what a script writes for a text cut inside a character), read as U+FFFD.
// Everything else parse_json refuses is refused here too: invalid UTF-8, comments, text after the value,
// nesting past kMaxJsonDepth, a tree past its bound (over_bound tells that one apart).
struct JsonRead {
    std::optional<json> value;
    bool duplicate_members = false;
    bool lone_surrogates = false;
    bool over_bound = false;
};
JsonRead read_json(std::string_view text);
JsonRead read_json(ByteView data);

// A reading that builds no tree, for a reader after a few facts of a text it sees often: each value goes
// to the visitor as it is read. It accepts and refuses exactly what read_json does, the bound being that
// of the tree read_json would build; a refused text ends the reading there, the visitor having seen a
// part of it. Strings arrive as read_json's tree would hold them (a lone surrogate's escape as U+FFFD).
class JsonVisitor {
public:
    virtual ~JsonVisitor() = default;
    virtual void open_object() {}
    virtual void close_object() {}
    virtual void open_array() {}
    virtual void close_array() {}
    // A member's name; its value follows.
    virtual void key(std::string_view) {}
    virtual void string(std::string_view) {}
    virtual void boolean(bool) {}
    // A number or null.
    virtual void other() {}
};
// The flags of JsonRead; `readable` where read_json would give a value.
struct JsonScan {
    bool readable = false;
    bool duplicate_members = false;
    bool lone_surrogates = false;
    bool over_bound = false;
};
JsonScan scan_json(std::string_view text, JsonVisitor& visitor);
JsonScan scan_json(ByteView data, JsonVisitor& visitor);

std::string dump_json(const json& value);
std::string dump_json(const ordered_json& value);

// JSON text appended straight to bytes, in the very form dump_json gives the same value: a large
// answer is written as it is made, without a tree built, dumped and freed. Members go out in the order
// written; a caller that stands for a `json` object writes them in byte order of their names.
class JsonWriter {
public:
    explicit JsonWriter(Bytes& out) : out_(out) {}
    JsonWriter& open_object() { return open('{'); }
    JsonWriter& close_object() { return close('}'); }
    JsonWriter& open_array() { return open('['); }
    JsonWriter& close_array() { return close(']'); }
    // A member's name; its value follows.
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view text);
    JsonWriter& number(std::uint64_t n);
    JsonWriter& boolean(bool b);
    JsonWriter& null();
    // A tree, as dump_json writes it.
    JsonWriter& value(const json& v);
    // Text that is one JSON value already, as it stands.
    JsonWriter& raw(std::string_view text);
    Bytes& text() { return out_; }

private:
    void separate() {
        if (after_value_) out_.push_back(',');
    }
    JsonWriter& open(char c) {
        separate();
        out_.push_back(static_cast<std::uint8_t>(c));
        after_value_ = false;
        return *this;
    }
    JsonWriter& close(char c) {
        out_.push_back(static_cast<std::uint8_t>(c));
        after_value_ = true;
        return *this;
    }
    Bytes& out_;
    bool after_value_ = false;
};

// A value of a tree that holds JSON text written already (by a JsonWriter): dump_json writes the text in
// its place. A tree read from text never holds one; what walks a tree built with them expands them first.
json spliced_json(Bytes text);
bool is_spliced_json(const json& value);
// Every spliced value in the tree replaced by the value its text reads as (null when it does not read).
void expand_spliced_json(json& value);
// The same text as bytes, written there at once (a large answer is not copied from a text).
Bytes dump_json_bytes(const json& value);

// Typed member access that never throws: none when absent or of another type.
std::optional<std::string> json_string(const json& object, std::string_view key);
std::optional<long long> json_int(const json& object, std::string_view key);
std::optional<bool> json_bool(const json& object, std::string_view key);
// The member itself when it has that type, else null.
const json* json_member(const json& object, std::string_view key, json::value_t type);

}  // namespace vn
