// The IMAP server responses as values, and the parser that reads one response from the bytes received
// so far. Plain C++ on the standard library only (the fuzzer builds it against another standard library).
// Memory is bounded before anything is allocated: literal sizes, line lengths, the whole response and
// the nesting of lists.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::bridge::imap {

// One value of response data: an atom (numbers, flags, "BODY[HEADER.FIELDS (SUBJECT)]<0>" ...), a quoted
// string or literal, NIL, or a parenthesised list.
struct Value {
    enum class Kind : std::uint8_t { atom, string, nil, list };
    Kind kind = Kind::atom;
    bool literal = false;      // a string that came as a literal
    std::string text;          // atom or string bytes
    std::vector<Value> items;  // list members

    bool is_atom(std::string_view upper) const;  // an atom equal to `upper` ignoring ASCII case
    std::optional<std::uint32_t> number() const;  // an atom of decimal digits that fits 32 bits
    bool is_body_section() const;                 // a FETCH item name "BODY[...", whatever the section
};

// A response code: "[UIDVALIDITY 3857529045]" gives name "UIDVALIDITY" (upper-cased) and args
// "3857529045" (raw, up to the closing bracket).
struct Code {
    std::string name;
    std::string args;
};

struct Response {
    enum class Type : std::uint8_t { continuation, untagged, tagged };
    Type type = Type::untagged;
    std::string tag;                    // tagged responses
    std::string status;                 // "OK", "NO", "BAD", "PREAUTH", "BYE" (upper-case); empty for data
    std::optional<std::uint32_t> number;  // "* 12 EXISTS" gives 12
    std::string keyword;                // data responses, upper-case: "EXISTS", "FETCH", "LIST", "CAPABILITY" ...
    std::vector<Value> data;            // the values after the keyword
    std::optional<Code> code;           // status responses
    std::string text;                   // status text, or the text of a continuation request
};

struct Limits {
    std::size_t message_literal = 64u << 20;  // the value of BODY[...], BINARY[...], RFC822... in FETCH
    std::size_t other_literal = 1u << 20;
    std::size_t line = 8u << 20;              // one line between literals, line end included
    std::size_t response = 96u << 20;         // the whole response
    unsigned depth = 48;                      // nested lists
    // The memory of one response's values besides the literal bytes (each value's own size and the
    // text of its atoms and quoted strings), so that a short line of many small values stays small.
    std::size_t structure = 16u << 20;
    // The untagged responses kept for one command, by their size on the wire.
    std::size_t kept = 192u << 20;
};

// What the parser found in the buffer: a whole response and how many bytes it took, or that more bytes
// are needed (at least `need` bytes in all; 0 when the next line end is what is missing).
struct Parsed {
    std::optional<Response> response;
    std::size_t consumed = 0;
    std::size_t need = 0;
};

// Reads the response at the start of `buffer`. A failure is a detail text without prefix (the client
// puts "parse: " before it); it never quotes the received bytes.
std::expected<Parsed, std::string> parse_response(std::string_view buffer, const Limits& limits = {});

// Finds where the response at the start of the received bytes ends, resuming where the last call
// stopped, so that an answer arriving in small pieces costs linear time; parse_response then reads it
// once. It knows only lines and literals (status responses and continuations carry none); the bounds of
// lines, literals and the whole response hold while bytes are still missing.
class Framer {
public:
    explicit Framer(const Limits& limits) : limits_(limits) {}
    // `bytes` begins at the response and only ever grows between calls (until reset). Gives the size of
    // the whole response, 0 while it is incomplete, or a failure text as parse_response words it.
    std::expected<std::size_t, std::string> scan(std::string_view bytes);
    // The next response begins: forget what was scanned.
    void reset() { *this = Framer(limits_); }

private:
    Limits limits_;
    std::size_t pos_ = 0;          // scanned up to here
    std::size_t line_start_ = 0;   // the current line (after the last literal)
    std::uint64_t literal_left_ = 0;
    bool first_line_ = true;
    bool text_response_ = false;   // a status response or continuation: the first line is all of it
};

}  // namespace vn::bridge::imap
