#include "common/json.h"

#include <locale.h>

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"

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

namespace {

// Bytes the library's tree takes beyond the text it was read from: each value's own slot, a
// container's heap part, an object member's tree node, and a text's heap buffer past the short-text
// room (with the allocator's overhead per block).
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kValueCost = sizeof(json);
constexpr std::size_t kObjectCost = sizeof(json::object_t) + kBlockOverhead;
constexpr std::size_t kArrayCost = sizeof(json::array_t) + kBlockOverhead;
constexpr std::size_t kMemberCost = 4 * sizeof(void*) + sizeof(json::string_t) + sizeof(json) + kBlockOverhead;
constexpr std::size_t kShortText = 15;

std::size_t text_cost(std::size_t length) { return length > kShortText ? length + 1 + kBlockOverhead : 0; }

// The tree's bytes as its reading counts them, the same whether the tree is built or not.
class TreeBudget {
public:
    explicit TreeBudget(std::size_t budget) : budget_(budget) {}
    bool over_bound = false;

protected:
    bool spend(std::size_t bytes) {
        spent_ += bytes;
        if (spent_ <= budget_) return true;
        over_bound = true;
        return false;
    }

private:
    std::size_t budget_;
    std::size_t spent_ = 0;
};

// Builds the tree as the library's own reader does, notes a name repeated within one object and stops
// once the tree would cost more than its bound. The object being built already holds every earlier
// name, so asking it costs a lookup, not a set of names kept apart (the library's callback reader,
// which would give the names, is several times slower).
class ReadingSax : public TreeBudget {
public:
    ReadingSax(json& root, std::size_t budget) : TreeBudget(budget), root_(root) {}

    bool duplicate = false;

    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(json::number_integer_t v) { return place(v); }
    bool number_unsigned(json::number_unsigned_t v) { return place(v); }
    bool number_float(json::number_float_t v, const std::string&) { return place(v); }
    bool string(json::string_t& v) { return spend(text_cost(v.size())) && place(std::move(v)); }
    bool binary(json::binary_t& v) { return spend(v.size() + kBlockOverhead) && place(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return spend(kObjectCost) && open(json::value_t::object); }
    bool key(json::string_t& name) {
        if (!spend(kMemberCost + text_cost(name.size()))) return false;
        json& object = *open_.back();
        auto [at, added] = object.get_ref<json::object_t&>().try_emplace(std::move(name));
        if (!added) {
            duplicate = true;
            at->second = json();  // the later value takes the place, as the library's reader has it
        }
        member_ = &at->second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return spend(kArrayCost) && open(json::value_t::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Where the next value goes: the root, the end of the open array, or the member just named. An
    // array's slot counts twice: its storage grows by doubling.
    json* slot() {
        if (open_.empty()) return &root_;
        json& top = *open_.back();
        if (top.is_array()) {
            if (!spend(2 * kValueCost)) return nullptr;
            return &top.get_ref<json::array_t&>().emplace_back();
        }
        return member_;
    }
    template <class V>
    bool place(V&& v) {
        json* at = slot();
        if (!at) return false;
        *at = json(std::forward<V>(v));
        return true;
    }
    bool open(json::value_t type) {
        json* at = slot();
        if (!at) return false;
        *at = json(type);
        open_.push_back(at);
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // the containers open at this point of the reading, innermost last
    json* member_ = nullptr;
};

// The member names of the objects open at a point of a reading, to tell a repeated one. Kept by each
// thread from one reading to the next, so that a small text allocates nothing for them; a large object's
// names also go into a set, so that its names are not compared one by one.
class OpenNames {
public:
    void open(std::size_t depth) {
        first_[depth] = ends_.size();
        if (depth < large_.size()) large_[depth].reset();
    }
    // False when the object open at that depth has the name already.
    bool add(std::size_t depth, std::string_view name) {
        const std::size_t first = first_[depth], count = ends_.size() - first;
        if (depth < large_.size() && large_[depth]) {
            if (!large_[depth]->emplace(name).second) return false;
        } else if (count >= kCompared) {
            if (large_.size() <= depth) large_.resize(depth + 1);
            auto names = std::make_unique<std::unordered_set<std::string>>();
            for (std::size_t i = first; i < ends_.size(); ++i) names->emplace(at(i));
            if (!names->emplace(name).second) return false;
            large_[depth] = std::move(names);
        } else {
            for (std::size_t i = first; i < ends_.size(); ++i)
                if (at(i) == name) return false;
        }
        text_.append(name);
        ends_.push_back(text_.size());
        return true;
    }
    void close(std::size_t depth) {
        const std::size_t first = first_[depth];
        text_.resize(first == 0 ? 0 : ends_[first - 1]);
        ends_.resize(first);
        if (depth < large_.size()) large_[depth].reset();
    }
    // Ready for the next reading; a large one's room is given back.
    void clear() {
        if (text_.capacity() > kKeptRoom) text_ = std::string();
        if (ends_.capacity() > kKeptRoom / 8) ends_ = std::vector<std::size_t>();
        text_.clear();
        ends_.clear();
        large_.clear();
    }

private:
    static constexpr std::size_t kCompared = 32;
    static constexpr std::size_t kKeptRoom = 64 * 1024;
    std::string_view at(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    std::string text_;               // the names one after another
    std::vector<std::size_t> ends_;  // where each ends in text_
    std::array<std::size_t, kMaxJsonDepth + 1> first_{};  // the first name of the object open at each depth
    std::vector<std::unique_ptr<std::unordered_set<std::string>>> large_;
};

// The reading of ReadingSax without the tree: the same costs spent at the same steps of the reading, the
// values handed to the visitor instead.
class ScanningSax : public TreeBudget {
public:
    ScanningSax(JsonVisitor& visitor, OpenNames& names, std::size_t budget)
        : TreeBudget(budget), visitor_(visitor), names_(names) {}

    bool duplicate = false;

    bool boolean(bool v) {
        if (!slot()) return false;
        visitor_.boolean(v);
        return true;
    }
    bool string(std::string_view v) {
        if (!spend(text_cost(v.size())) || !slot()) return false;
        visitor_.string(v);
        return true;
    }
    bool start_object() {
        if (!spend(kObjectCost) || !open(false)) return false;
        names_.open(depth_);
        visitor_.open_object();
        return true;
    }
    bool key(std::string_view name) {
        if (!spend(kMemberCost + text_cost(name.size()))) return false;
        if (!names_.add(depth_, name)) duplicate = true;
        visitor_.key(name);
        return true;
    }
    bool end_object() {
        names_.close(depth_);
        --depth_;
        visitor_.close_object();
        return true;
    }
    bool start_array() {
        if (!spend(kArrayCost) || !open(true)) return false;
        visitor_.open_array();
        return true;
    }
    bool end_array() {
        --depth_;
        visitor_.close_array();
        return true;
    }
    // A number or null.
    bool other() {
        if (!slot()) return false;
        visitor_.other();
        return true;
    }

private:
    // An array's slot counts as ReadingSax counts it.
    bool slot() { return depth_ == 0 || !in_array_[depth_] || spend(2 * kValueCost); }
    bool open(bool array) {
        if (!slot() || depth_ >= kMaxJsonDepth) return false;
        in_array_[++depth_] = array;
        return true;
    }

    JsonVisitor& visitor_;
    OpenNames& names_;
    std::size_t depth_ = 0;  // containers open; in_array_[d] for the one at depth d
    std::array<bool, kMaxJsonDepth + 1> in_array_{};
};

std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t i);

// The code unit of a "\uXXXX" escape at `i`, none when there is none.
std::optional<unsigned> escape_at(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        int d = ascii_hex_value(text[i + k]);
        if (d < 0) return std::nullopt;
        unit = unit * 16 + unsigned(d);
    }
    return unit;
}

// A JSON text read token by token as the library's reader reads it, with the same steps at the same
// tokens (a member's name before its colon, a value once its token is whole) and the same refusals: a
// byte order mark only at the start, strings of valid UTF-8 without control characters, the library's
// escapes, numbers of JSON's grammar whose value is finite, nothing after the value but white space.
// It builds nothing: a string without escapes goes out as it stands in the text.
class TextScanner {
public:
    TextScanner(std::string_view text, ScanningSax& sax) : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

    bool read() {
        if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
            if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF)
                return false;
            p_ += 3;
        }
        if (!value()) return false;
        skip_space();
        return p_ == end_;
    }

private:
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool value() {
        skip_space();
        if (p_ == end_) return false;
        switch (*p_) {
        case '{': return object();
        case '[': return array();
        case '"': {
            std::string_view text;
            return string(text) && sax_.string(text);
        }
        case 't': return word("true") && sax_.boolean(true);
        case 'f': return word("false") && sax_.boolean(false);
        case 'n': return word("null") && sax_.other();
        default: return number() && sax_.other();
        }
    }
    bool word(std::string_view w) {
        if (std::size_t(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    bool object() {
        ++p_;
        if (!sax_.start_object()) return false;
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return sax_.end_object();
        }
        for (;;) {
            skip_space();
            std::string_view name;
            if (p_ == end_ || *p_ != '"' || !string(name) || !sax_.key(name)) return false;
            skip_space();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            bool closed = false;
            if (!value() || !next_or_close('}', closed)) return false;
            if (closed) return sax_.end_object();
        }
    }
    bool array() {
        ++p_;
        if (!sax_.start_array()) return false;
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return sax_.end_array();
        }
        for (;;) {
            bool closed = false;
            if (!value() || !next_or_close(']', closed)) return false;
            if (closed) return sax_.end_array();
        }
    }
    // After a member or an element: a comma, or the end of its container (`closed`).
    bool next_or_close(char close, bool& closed) {
        skip_space();
        if (p_ == end_ || (*p_ != ',' && *p_ != close)) return false;
        closed = *p_++ == close;
        return true;
    }
    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, finite when read as a double (an integer past 64 bits
    // is read so).
    bool number() {
        const char* begin = p_;
        auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        if (p_ != end_ && *p_ == '-') ++p_;
        if (!digit()) return false;
        if (*p_ == '0') ++p_;
        else
            while (digit()) ++p_;
        const std::size_t integer_digits = std::size_t(p_ - begin);
        bool plain = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
            plain = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit()) return false;
            while (digit()) ++p_;
            plain = false;
        }
        // Up to 19 digits an integer fits in 64 bits; anything else is read as the library reads it.
        if (plain && integer_digits <= 19) return true;
        // Read as in the "C" locale whatever the program's is, as the library reads it.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        const std::string token(begin, p_);
        return std::isfinite(strtod_l(token.c_str(), nullptr, c_locale));
    }
    // The string at p_ (its opening quote) read: `out` is the text itself when it has no escape, else the
    // decoded text in the scanner's buffer.
    bool string(std::string_view& out) {
        const char* begin = ++p_;
        // The plain run: no quote, backslash or control character; UTF-8 checked as it goes.
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(begin, std::size_t(p_ - begin));
                ++p_;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), std::size_t(end_ - p_), 0);
            if (n == 0) return false;
            p_ += n;
        }
        if (p_ == end_) return false;
        buffer_.assign(begin, p_);
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = buffer_;
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape()) return false;
                continue;
            }
            if (c < 0x80) {
                buffer_.push_back(char(c));
                ++p_;
                continue;
            }
            const std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), std::size_t(end_ - p_), 0);
            if (n == 0) return false;
            buffer_.append(p_, n);
            p_ += n;
        }
        return false;
    }
    // The code unit of the "\u" escape at p_, stepped over; none when there is none.
    std::optional<unsigned> unit() {
        auto u = escape_at(std::string_view(p_, std::size_t(end_ - p_)), 0);
        if (u) p_ += 6;
        return u;
    }
    bool escape() {
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        const char* simple = nullptr;
        switch (e) {
        case '"': simple = "\""; break;
        case '\\': simple = "\\"; break;
        case '/': simple = "/"; break;
        case 'b': simple = "\b"; break;
        case 'f': simple = "\f"; break;
        case 'n': simple = "\n"; break;
        case 'r': simple = "\r"; break;
        case 't': simple = "\t"; break;
        case 'u': break;
        default: return false;
        }
        if (simple) {
            buffer_.push_back(*simple);
            p_ += 2;
            return true;
        }
        auto first = unit();
        if (!first) return false;
        unsigned code = *first;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            auto second = unit();
            if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(buffer_, char32_t(code));
        return true;
    }

    const char* p_;
    const char* end_;
    ScanningSax& sax_;
    std::string buffer_;  // a string with escapes, decoded
};

// The text with every escape of a lone surrogate written as U+FFFD's escape; none when it has none.
// Escapes stand only inside strings, so the text is walked escape by escape.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
    std::optional<std::string> out;
    std::size_t copied = 0;
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        auto unit = escape_at(text, i);
        if (!unit) {
            i += 2;  // any other escape, "\\" among them
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            auto next = escape_at(text, i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 12;
                continue;
            }
        } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
            i += 6;
            continue;
        }
        if (!out) out.emplace().reserve(text.size());
        out->append(text.substr(copied, i - copied));
        out->append("\\ufffd");
        i += 6;
        copied = i;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

JsonRead read_within(std::string_view text, bool lone_surrogates_allowed, std::size_t tree_factor = kJsonTreeFactor) {
    JsonRead read;
    if (!depth_within_limit(text)) return read;
    std::optional<std::string> replaced;
    if (lone_surrogates_allowed && text.find("\\u") != std::string_view::npos) {
        replaced = lone_surrogates_replaced(text);
        if (replaced) {
            read.lone_surrogates = true;
            text = *replaced;
        }
    }
    json value;
    ReadingSax sax(value, json_tree_bound(text.size(), tree_factor));
    const bool parsed = json::sax_parse(text.begin(), text.end(), &sax);
    read.duplicate_members = sax.duplicate;
    read.over_bound = sax.over_bound;
    if (parsed) read.value = std::move(value);
    return read;
}

thread_local OpenNames open_names;
thread_local bool open_names_taken = false;

}  // namespace

JsonScan scan_json(std::string_view text, JsonVisitor& visitor) {
    JsonScan scan;
    if (!depth_within_limit(text)) return scan;
    std::optional<std::string> replaced;
    if (text.find("\\u") != std::string_view::npos) {
        replaced = lone_surrogates_replaced(text);
        if (replaced) {
            scan.lone_surrogates = true;
            text = *replaced;
        }
    }
    // A visitor that reads another text meanwhile gets names of its own.
    std::optional<OpenNames> own;
    OpenNames& names = open_names_taken ? own.emplace() : open_names;
    const bool took = !open_names_taken;
    open_names_taken = true;
    ScanningSax sax(visitor, names, json_tree_bound(text.size()));
    scan.readable = TextScanner(text, sax).read();
    scan.duplicate_members = sax.duplicate;
    scan.over_bound = sax.over_bound;
    names.clear();
    if (took) open_names_taken = false;
    return scan;
}

JsonScan scan_json(ByteView data, JsonVisitor& visitor) {
    return scan_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), visitor);
}

namespace {

}  // namespace

std::size_t json_tree_bound(std::size_t text_size, std::size_t factor) { return kJsonTreeFloor + factor * text_size; }

std::optional<json> parse_json(std::string_view text) { return std::move(read_within(text, false).value); }

std::optional<json> parse_json(ByteView data) {
    return parse_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<ordered_json> parse_ordered_json(std::string_view text) {
    if (!depth_within_limit(text)) return std::nullopt;
    ordered_json v = ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

JsonRead read_json(std::string_view text) { return read_within(text, true); }

JsonRead read_json(ByteView data) {
    return read_json(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<json> parse_json_no_duplicates(std::string_view text, std::size_t tree_factor) {
    JsonRead read = read_within(text, false, tree_factor);
    if (read.duplicate_members) return std::nullopt;
    return std::move(read.value);
}

namespace {

// The length of the well-formed UTF-8 sequence at `i` (shortest form, no surrogate, nothing past
// U+10FFFF) that starts with a byte of 0x80 or more; 0 when there is none.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, std::size_t i) {
    const unsigned char c = p[i];
    auto cont = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i + k < n && p[i + k] >= low && p[i + k] <= high;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// A string as the library's compact dump writes it, in one pass that skips eight plain ASCII bytes at
// a time and copies runs of text at once (mail bodies make most of a large answer). Invalid UTF-8 is
// left to the library's replacement.
// Bytes written as text: the few appends the writers below make.
struct ByteSink {
    Bytes& bytes;
    std::size_t size() const { return bytes.size(); }
    void resize(std::size_t n) { bytes.resize(n); }
    ByteSink& operator+=(char c) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        return *this;
    }
    ByteSink& operator+=(std::string_view text) { return append(text.data(), text.size()); }
    ByteSink& append(const char* p, std::size_t n) {
        bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(p), reinterpret_cast<const std::uint8_t*>(p) + n);
        return *this;
    }
    ByteSink& append(std::string_view s, std::size_t pos, std::size_t n) { return *this += s.substr(pos, n); }
};

template <class J, class Out>
void write_string(std::string_view s, Out& out) {
    const std::size_t start = out.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    // Nonzero when some byte of v is zero (exact), resp. below 0x20 (may err towards yes).
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    auto control_byte = [](std::uint64_t v) { return (v - kOnes * 0x20) & ~v & kHighs; };
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < n;) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (((w & kHighs) | control_byte(w) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'))) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence(p, n, i);
            if (length == 0) {
                out.resize(start);
                out += J(std::string(s)).dump(-1, ' ', false, J::error_handler_t::replace);
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s, run, i - run);
        run = ++i;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escaped, sizeof escaped);
        }
        }
    }
    out.append(s, run, std::string::npos);
    out += '"';
}

// Marks a binary value as JSON text written already.
constexpr std::uint64_t kSplicedSubtype = 0x53504a;

template <class J>
bool spliced(const J& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kSplicedSubtype;
}

// The same text as J::dump(-1, ' ', false, replace); floats, binary values and the like are written by
// the library itself, spliced JSON text as it stands.
template <class J, class Out>
void write_json(const J& value, Out& out) {
    switch (value.type()) {
    case J::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            write_string<J, Out>(key, out);
            out += ':';
            write_json(member, out);
        }
        out += '}';
        return;
    }
    case J::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            write_json(element, out);
        }
        out += ']';
        return;
    }
    case J::value_t::string:
        write_string<J, Out>(value.template get_ref<const std::string&>(), out);
        return;
    case J::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case J::value_t::null:
        out += "null";
        return;
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: {
        char digits[24];
        auto [end, ec] = value.type() == J::value_t::number_integer
                             ? std::to_chars(digits, digits + sizeof digits, value.template get<std::int64_t>())
                             : std::to_chars(digits, digits + sizeof digits, value.template get<std::uint64_t>());
        out.append(digits, std::size_t(end - digits));
        return;
    }
    default:
        if (spliced(value)) {
            const auto& text = value.get_binary();
            out.append(reinterpret_cast<const char*>(text.data()), text.size());
            return;
        }
        out += value.dump(-1, ' ', false, J::error_handler_t::replace);
    }
}

}  // namespace

std::string dump_json(const json& value) {
    std::string out;
    write_json(value, out);
    return out;
}

std::string dump_json(const ordered_json& value) {
    std::string out;
    write_json(value, out);
    return out;
}

Bytes dump_json_bytes(const json& value) {
    Bytes out;
    ByteSink sink{out};
    write_json(value, sink);
    return out;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    ByteSink sink{out_};
    write_string<json>(name, sink);
    out_.push_back(':');
    after_value_ = false;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    separate();
    ByteSink sink{out_};
    write_string<json>(text, sink);
    after_value_ = true;
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    return raw(std::string_view(digits, std::size_t(end - digits)));
}

JsonWriter& JsonWriter::boolean(bool b) { return raw(b ? "true" : "false"); }

JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::value(const json& v) {
    separate();
    ByteSink sink{out_};
    write_json(v, sink);
    after_value_ = true;
    return *this;
}

JsonWriter& JsonWriter::raw(std::string_view text) {
    separate();
    append_bytes(out_, text);
    after_value_ = true;
    return *this;
}

json spliced_json(Bytes text) { return json::binary(std::move(text), kSplicedSubtype); }

bool is_spliced_json(const json& value) { return spliced(value); }

void expand_spliced_json(json& value) {
    if (spliced(value)) {
        const auto& text = value.get_binary();
        value = parse_json(ByteView(text.data(), text.size())).value_or(json());
    } else if (value.is_structured()) {
        for (auto& member : value) expand_spliced_json(member);
    }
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
