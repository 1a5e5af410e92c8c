/*
 * Turns the bytes of an IMAP server into responses in two passes. Framer::scan walks the growing
 * buffer, keeping its place between calls, and finds where a response ends, stepping over literals
 * by their announced size. parse_response then runs a Cursor over the bytes and builds the
 * response, or reports that more are needed. The two passes read atoms, "[...]" sections and
 * literals by matching rules, so a change to one usually needs the same change in the other. Both
 * check the same Limits, and they do so before waiting for a literal's bytes.
 */
#include "bridge/imap/response.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vn::bridge::imap {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_text(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = upper(c);
    return out;
}

// Expects upper case. PREAUTH and BYE count for untagged responses only; the tagged branch of the
// parser has its own shorter list.
bool is_status(std::string_view word) {
    return word == "OK" || word == "NO" || word == "BAD" || word == "PREAUTH" || word == "BYE";
}

// A FETCH item whose value is (part of) a message and may be large.
bool is_message_item(std::string_view key) {
    // The bracket matters: BODYSTRUCTURE and a bare BODY describe the structure and do not match,
    // so literals after them fall under the limit for other literals.
    auto k = upper_text(key);
    return k.starts_with("BODY[") || k.starts_with("BINARY[") || k == "RFC822" || k == "RFC822.TEXT" ||
           k == "RFC822.HEADER";
}

// Internal control flow of the parser; never leaves this unit.
struct NeedMore {
    // The buffer length needed in all, counted from the start of the response, or 0 when a line
    // end is missing and the length is unknown.
    std::size_t need;
};
struct Malformed {
    // Points to a string literal, so it stays valid while the exception travels.
    const char* what;
};

// Reads one response from the start of the buffer. Nothing is kept when bytes run out: the next
// attempt begins again from the first byte, which is why the framer looks for the end first. The
// buffer and the limits are borrowed.
class Cursor {
public:
    Cursor(std::string_view buf, const Limits& limits) : buf_(buf), limits_(limits) {}

    Response response() {
        Response r;
        char first = peek();
        // The first byte decides the type: "+" is a continuation, "*" untagged, and anything else
        // begins a tag.
        if (first == '+') {
            r.type = Response::Type::continuation;
            ++pos_;
            // The space is optional, so a "+" directly followed by the line end gives an empty
            // text.
            if (peek() == ' ') ++pos_;
            r.text = rest_of_line();
            return r;
        }
        if (first == '*') {
            ++pos_;
            expect(' ', "missing space after '*'");
            r.type = Response::Type::untagged;
            std::string word = atom();
            // In "* 12 FETCH (...)" the number comes before the keyword. A word of digits can
            // therefore be no keyword, and the keyword has to follow.
            if (!word.empty() && is_digits(word)) {
                r.number = to_u32(word);
                expect(' ', "missing keyword after number");
                r.keyword = upper_text(atom());
                if (r.keyword.empty()) throw Malformed{"missing keyword after number"};
                // Only a FETCH turns on the larger limit for message literals; elsewhere the limit
                // for other literals holds.
                values(r.data, false, r.keyword == "FETCH", 0);
                return r;
            }
            std::string key = upper_text(word);
            if (key.empty()) throw Malformed{"missing keyword"};
            // The text after a status is free prose. Read as values, a lone parenthesis or quote
            // in it would be refused.
            if (is_status(key)) {
                r.status = key;
                status_text(r);
            } else {
                r.keyword = key;
                values(r.data, false, false, 0);
            }
            return r;
        }
        r.type = Response::Type::tagged;
        r.tag = atom();
        if (r.tag.empty()) throw Malformed{"missing tag"};
        expect(' ', "missing status after tag");
        r.status = upper_text(atom());
        if (r.status != "OK" && r.status != "NO" && r.status != "BAD") throw Malformed{"tagged response without status"};
        status_text(r);
        return r;
    }

    std::size_t pos() const { return pos_; }
    // Where the unfinished line began; parse_response bounds the line with it when the bytes run
    // out.
    std::size_t line_start() const { return line_start_; }

private:
    static bool is_digits(std::string_view s) {
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return !s.empty();
    }

    // Ten digits fit in 64 bits, so the sum cannot overflow before the range check. Leading zeros
    // count as digits: eleven of them are refused. Unlike Value::number this throws, because here
    // a bad number spoils the whole response.
    static std::uint32_t to_u32(std::string_view s) {
        if (s.size() > 10) throw Malformed{"number out of range"};
        std::uint64_t v = 0;
        for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xffffffffu) throw Malformed{"number out of range"};
        return static_cast<std::uint32_t>(v);
    }

    // Running off the end throws NeedMore, so the loops built on it need no end check of their
    // own.
    char peek() {
        if (pos_ >= buf_.size()) throw NeedMore{0};
        return buf_[pos_];
    }

    void expect(char c, const char* what) {
        if (peek() != c) throw Malformed{what};
        ++pos_;
    }

    // CR LF (a bare LF is taken as well) ends a line; the line's length is bounded.
    void line_end() {
        if (peek() == '\r') ++pos_;
        if (peek() != '\n') throw Malformed{"stray carriage return"};
        ++pos_;
        // The length includes the line end. The check comes before line_start_ moves, as it
        // measures from there.
        check_line(pos_);
        line_start_ = pos_;
    }

    // Measures from the start of the line or, after a literal, from the literal's end, so a
    // literal's bytes do not count towards the line. The second bound covers the response from its
    // first byte.
    void check_line(std::size_t end) const {
        if (end - line_start_ > limits_.line) throw Malformed{"line too long"};
        if (end > limits_.response) throw Malformed{"response too large"};
    }

    std::string rest_of_line() {
        const char* base = buf_.data() + pos_;
        const void* lf = std::memchr(base, '\n', buf_.size() - pos_);
        if (!lf) throw NeedMore{0};
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data());
        // One carriage return before the line feed belongs to the line end; any other stays in the
        // text.
        std::size_t text_end = (end > pos_ && buf_[end - 1] == '\r') ? end - 1 : end;
        std::string text(buf_.substr(pos_, text_end - pos_));
        // Moves straight to the line feed, past the carriage return, so that line_end() takes only
        // the feed and checks the length.
        pos_ = end;
        line_end();
        return text;
    }

    // An atom: up to a space, a parenthesis, a quote or the line end; a "[...]" section inside it may hold
    // spaces and parentheses ("BODY[HEADER.FIELDS (SUBJECT)]<0>").
    std::string atom() {
        // The result may be empty when a delimiter comes first; callers for which that is an error
        // check it.
        std::size_t start = pos_;
        for (;;) {
            char c = peek();
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n') break;
            ++pos_;
            // After the closing bracket the outer loop goes on, so a partial range such as "<0>"
            // stays in the same atom.
            if (c == '[') {
                bool quoted = false;
                for (;;) {
                    char d = peek();
                    if (d == '\r' || d == '\n') throw Malformed{"unclosed section"};
                    ++pos_;
                    if (quoted) {
                        // A backslash takes the next character with it, so an escaped quote does
                        // not end the quoted part. A "]" between quotes does not close the
                        // section.
                        if (d == '\\') {
                            if (peek() == '\r' || peek() == '\n') throw Malformed{"unclosed section"};
                            ++pos_;
                        } else if (d == '"') {
                            quoted = false;
                        }
                    } else if (d == '"') {
                        quoted = true;
                    } else if (d == ']') {
                        break;
                    }
                }
            }
        }
        return std::string(buf_.substr(start, pos_ - start));
    }

    // "[UIDNEXT 4392] Predicted" gives the name UIDNEXT, the arguments "4392" and the text
    // "Predicted". Without a bracket the whole line is text.
    void status_text(Response& r) {
        if (peek() == ' ') ++pos_;
        if (peek() == '[') {
            ++pos_;
            std::size_t start = pos_;
            for (;;) {
                char c = peek();
                if (c == ' ' || c == ']') break;
                if (c == '\r' || c == '\n') throw Malformed{"unclosed response code"};
                ++pos_;
            }
            Code code;
            code.name = upper_text(buf_.substr(start, pos_ - start));
            if (code.name.empty()) throw Malformed{"empty response code"};
            if (peek() == ' ') {
                ++pos_;
                std::size_t args = pos_;
                // The arguments run to the first "]" and are kept as raw text, parentheses
                // included, for the caller to split.
                for (;;) {
                    char c = peek();
                    if (c == ']') break;
                    if (c == '\r' || c == '\n') throw Malformed{"unclosed response code"};
                    ++pos_;
                }
                code.args = std::string(buf_.substr(args, pos_ - args));
            }
            ++pos_;  // ']'
            if (peek() == ' ') ++pos_;
            r.code = std::move(code);
        }
        r.text = rest_of_line();
    }

    // Called before a value is read, so a list is counted before its items. Each value costs its
    // own size even when empty, which bounds the memory of a response made of many tiny values.
    void count_value() {
        if (++values_ > kMaxValues) throw Malformed{"too many values"};
        account(sizeof(Value));
    }

    // Adds up the values themselves and the text of atoms and quoted strings. The text of literals
    // is not added; it has its own limits.
    void account(std::size_t bytes) {
        structure_ += bytes;
        if (structure_ > limits_.structure) throw Malformed{"response too large"};
    }

    // Values separated by spaces up to the line end (top level) or the closing parenthesis (a list).
    // In the top list of a FETCH response, the value after a message item may be a message-sized literal.
    void values(std::vector<Value>& out, bool in_list, bool fetch, unsigned depth) {
        // Tells whether the value about to be read follows a message item. In (UID 7 BODY[] {5}
        // the atom BODY[] sets it, the literal after it gets the message limit, and that string
        // clears it again.
        bool message_next = false;
        for (;;) {
            while (peek() == ' ') ++pos_;
            char c = peek();
            if (c == ')') {
                if (!in_list) throw Malformed{"unbalanced parenthesis"};
                ++pos_;
                return;
            }
            if (c == '\r' || c == '\n') {
                if (in_list) throw Malformed{"unclosed list"};
                // Takes the line end as well, so the position after the top level is the first
                // byte of the next response.
                line_end();
                return;
            }
            count_value();
            // The flag goes down only from the top level, so lists nested inside the FETCH list
            // are read with it off.
            Value v = value(message_next, depth, fetch && depth == 0);
            // Has to be worked out before the value is moved into the list below.
            message_next = fetch && depth == 1 && v.kind == Value::Kind::atom && is_message_item(v.text);
            out.push_back(std::move(v));
        }
    }

    Value value(bool message, unsigned depth, bool fetch_top) {
        Value v;
        char c = peek();
        if (c == '(') {
            // Lists are read by recursion, so this also bounds the call stack. With a limit of 2,
            // a list inside a list is read and a third level is refused.
            if (depth + 1 > limits_.depth) throw Malformed{"lists nested too deeply"};
            ++pos_;
            v.kind = Value::Kind::list;
            values(v.items, true, fetch_top, depth + 1);
            return v;
        }
        if (c == '"') {
            ++pos_;
            v.kind = Value::Kind::string;
            for (;;) {
                char d = peek();
                ++pos_;
                if (d == '"') break;
                if (d == '\r' || d == '\n') throw Malformed{"line break in quoted string"};
                // The character after a backslash is taken as it stands, so \" adds a quote to the
                // text and does not end the string.
                if (d == '\\') {
                    d = peek();
                    if (d == '\r' || d == '\n') throw Malformed{"line break in quoted string"};
                    ++pos_;
                }
                v.text.push_back(d);
            }
            account(v.text.size());
            return v;
        }
        // A "~" opens a literal only with "{" behind it. When "~" is the last byte in the buffer
        // it is tried as an atom, which runs out of bytes and asks for more, so nothing is decided
        // too early.
        if (c == '{' || (c == '~' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '{')) {
            v.kind = Value::Kind::string;
            v.literal = true;
            v.text = literal(message);
            return v;
        }
        v.text = atom();
        if (v.text.empty()) throw Malformed{"unexpected character"};
        account(v.text.size());
        // Only the bare atom is NIL, in any case; a quoted "NIL" was taken above and stays a
        // string.
        if (v.text.size() == 3 && upper_text(v.text) == "NIL") {
            v.kind = Value::Kind::nil;
            v.text.clear();
        }
        return v;
    }

    // "{n}" or "{n+}" (or "~{n}"), the line end, then n bytes. The size is checked before anything is
    // waited for or allocated.
    std::string literal(bool message) {
        if (peek() == '~') ++pos_;
        ++pos_;  // '{'
        std::uint64_t n = 0;
        std::size_t digits = 0;
        const std::size_t limit = message ? limits_.message_literal : limits_.other_literal;
        while (peek() >= '0' && peek() <= '9') {
            n = n * 10 + static_cast<unsigned>(peek() - '0');
            ++pos_;
            // Checked after each digit, so the number stays far below overflow: a thirteenth digit
            // is refused whatever its value.
            if (++digits > 12 || n > limit) throw Malformed{"literal too large"};
        }
        if (digits == 0) throw Malformed{"literal without size"};
        if (peek() == '+') ++pos_;
        expect('}', "malformed literal size");
        line_end();
        const auto size = static_cast<std::size_t>(n);
        // Refuses a literal that would cross the response limit before asking for its bytes.
        if (pos_ + size > limits_.response) throw Malformed{"response too large"};
        // Here the length needed is known exactly: with the position at 40 and a size of 100, the
        // buffer has to hold 140 bytes.
        if (buf_.size() - pos_ < size) throw NeedMore{pos_ + size};
        std::string text(buf_.substr(pos_, size));
        // The bytes are skipped by count, so line breaks and parentheses in them mean nothing. The
        // rest of the line is measured from here.
        pos_ += size;
        line_start_ = pos_;
        return text;
    }

    static constexpr std::size_t kMaxValues = 1u << 20;

    std::string_view buf_;
    const Limits& limits_;
    std::size_t pos_ = 0;
    std::size_t line_start_ = 0;
    std::size_t values_ = 0;
    std::size_t structure_ = 0;
};

// The first line of a response that ends it: a continuation, a tagged or an untagged status response.
// The word after "* " is read as the parser reads an atom (a "[...]" section belongs to it).
bool is_text_response(std::string_view line) {
    // A text response ends with its first line even if that ends like a literal, as in "* OK see
    // {5}". Without this answer the framer would wait for five bytes that never belong to it.
    if (line.starts_with('+')) return true;
    if (!line.starts_with("* ")) return true;  // tagged (always a status response), or malformed
    std::size_t i = 2;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '\r' || c == '\n') break;
        ++i;
        if (c != '[') continue;
        bool quoted = false;
        while (i < line.size()) {
            char d = line[i];
            if (d == '\r' || d == '\n') return true;  // malformed: the parser refuses the line
            ++i;
            if (quoted) {
                // This can step past the end of the line, which is why the length is capped at the
                // end.
                if (d == '\\') ++i;
                else if (d == '"') quoted = false;
            } else if (d == '"') {
                quoted = true;
            } else if (d == ']') {
                break;
            }
        }
    }
    // For "* 12 FETCH" the word is "12", which is no status, so the framer goes on to look for
    // literals.
    return is_status(upper_text(line.substr(2, std::min(i, line.size()) - 2)));
}

// Whether the literal announced at the end of `before` is the value of a message item ("BODY[...]<n> {5}").
bool follows_message_item(std::string_view before) {
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    // Bounds the walk back for each literal, however long the line before it is.
    if (before.size() > 1024) before = before.substr(before.size() - 1024);
    // Back to the space or parenthesis before the atom; a "[...]" section may hold both.
    std::size_t start = before.size();
    // The walk goes backwards, so "]" opens a section and "[" closes it.
    unsigned brackets = 0;
    while (start > 0) {
        char c = before[start - 1];
        if (c == ']') ++brackets;
        else if (c == '[' && brackets > 0) --brackets;
        else if ((c == ' ' || c == '(') && brackets == 0) break;
        --start;
    }
    // For "(UID 7 BODY[HEADER.FIELDS (SUBJECT)]<0> " the walk passes the space and parentheses
    // between the brackets and stops at the space before BODY.
    return is_message_item(before.substr(start));
}

// The size a line announces with "{n}", "{n+}" or "~{n}" at its end; none without one. A size of more
// than 12 digits is given as the largest number, for the limits to refuse.
std::optional<std::uint64_t> announced_literal(std::string_view line, std::size_t& marker) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.ends_with('}')) return std::nullopt;
    // In "BODY[] {12}" the "}" stands at 10, the digits at 8 and 9 and the "{" at 7, so the marker
    // is 7 and the size 12. The marker is set only when a size is found.
    std::size_t i = line.size() - 1;
    if (i > 0 && line[i - 1] == '+') --i;
    std::size_t digits_end = i;
    while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
    if (i == digits_end || i == 0 || line[i - 1] != '{') return std::nullopt;
    marker = i - 1;
    if (digits_end - i > 12) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t n = 0;
    for (std::size_t k = i; k < digits_end; ++k) n = n * 10 + static_cast<unsigned>(line[k] - '0');
    return n;
}

}  // namespace

// Gives the length of the response at the start of `b`, or 0 while it is incomplete. Its offsets
// count from that start, so every call for one response has to pass the same bytes with new ones
// added at the end, and the caller resets it before the next response.
std::expected<std::size_t, std::string> Framer::scan(std::string_view b) {
    const Limits& limits = limits_;
    while (pos_ < b.size()) {
        // Inside a literal only the count matters; it may take several calls to use it up. A line
        // feed in these bytes is not searched for.
        if (literal_left_ > 0) {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, b.size() - pos_));
            pos_ += take;
            literal_left_ -= take;
            if (literal_left_ == 0) line_start_ = pos_;
            continue;
        }
        const void* lf = std::memchr(b.data() + pos_, '\n', b.size() - pos_);
        if (!lf) {
            // No line end yet: the next call searches only the bytes that are new.
            pos_ = b.size();
            break;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - b.data()) + 1;
        pos_ = end;
        if (end - line_start_ > limits.line) return std::unexpected(std::string("line too long"));
        if (end > limits.response) return std::unexpected(std::string("response too large"));
        std::string_view line = b.substr(line_start_, end - line_start_);
        // Only the first line tells what kind of response this is, and the answer holds for the
        // lines after its literals.
        if (first_line_) {
            first_line_ = false;
            text_response_ = is_text_response(line);
        }
        if (text_response_) return end;
        std::size_t marker = 0;
        auto n = announced_literal(line, marker);
        // A line that announces no literal is the last one of the response.
        if (!n) return end;
        const bool message = follows_message_item(line.substr(0, marker));
        // The size is compared with its own limit first; the sum is looked at only for a size
        // within it.
        if (*n > (message ? limits.message_literal : limits.other_literal) || end + *n > limits.response) {
            // The parser knows where the value stands and words the refusal; it runs at most once per
            // such literal, as it normally ends the response.
            auto p = parse_response(b.substr(0, end), limits);
            if (!p) return std::unexpected(std::move(p.error()));
            // The parser can read the braces as part of an atom, as in x{99}, and so find that the
            // response ends with this line.
            if (p->response) return p->consumed;
            return std::unexpected(std::string(end + *n > limits.response ? "response too large" : "literal too large"));
        }
        // The literal begins right after the line end. With a size of 0 the next turn goes
        // straight on to the following line.
        literal_left_ = *n;
        line_start_ = end;
    }
    // A line that has not ended is bounded too, but not while a literal is being skipped, whose
    // size was checked when announced.
    if (literal_left_ == 0 && pos_ - line_start_ > limits.line) return std::unexpected(std::string("line too long"));
    if (b.size() > limits.response) return std::unexpected(std::string("response too large"));
    return std::size_t{0};
}

// Compares the start only, so BODY[] and BODY[TEXT]<0> both match, while BODYSTRUCTURE does not.
bool Value::is_body_section() const {
    static constexpr std::string_view kBody = "BODY[";
    if (kind != Kind::atom || text.size() < kBody.size()) return false;
    for (std::size_t i = 0; i < kBody.size(); ++i)
        if (upper(text[i]) != kBody[i]) return false;
    return true;
}

// `u` has to be in upper case, as only the atom's own letters are converted. A quoted string with
// the same letters does not match.
bool Value::is_atom(std::string_view u) const {
    if (kind != Kind::atom || text.size() != u.size()) return false;
    for (std::size_t i = 0; i < u.size(); ++i)
        if (upper(text[i]) != u[i]) return false;
    return true;
}

// 4294967295 is accepted and 4294967296 gives none. The cut at ten digits keeps the sum from
// overflowing.
std::optional<std::uint32_t> Value::number() const {
    if (kind != Kind::atom || text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The one place where the parser's exceptions are caught: missing bytes become a result without a
// response, and malformed input becomes an error text.
std::expected<Parsed, std::string> parse_response(std::string_view buffer, const Limits& limits) {
    Cursor c(buffer, limits);
    try {
        Response r = c.response();
        // The position is the number of bytes used; whatever follows in the buffer belongs to the
        // next response.
        return Parsed{std::move(r), c.pos(), 0};
    } catch (const NeedMore& n) {
        // An unfinished line is bounded as well, so a line that never ends cannot grow without limit.
        if (n.need == 0 && (buffer.size() - c.line_start() > limits.line || buffer.size() > limits.response))
            return std::unexpected(std::string("line too long"));
        // Nothing counts as consumed, so the caller keeps the bytes and calls again with more.
        return Parsed{std::nullopt, 0, n.need};
    } catch (const Malformed& m) {
        return std::unexpected(std::string(m.what));
    }
}

}  // namespace vn::bridge::imap
