/*
 * Turns the bytes of a property list into JSON. A leading "bplist" selects the binary reader,
 * which follows object references through an offset table; anything else is first converted to
 * UTF-8 with LF line ends and then read front to back as XML. Both readers build the result
 * recursively, and a failure at any level drops the whole list instead of returning a part. They
 * charge one budget per call before they build a value or copy text, which bounds the work even
 * where many references name the same object.
 */
#include "desktop/property_list.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/utf8.h"
#include "platform/registry.h"

namespace vn::desktop {

namespace {

// What has been produced so far; every value and text counts against the limits.
struct Budget {
    // Held by reference, so the limits must outlive the budget and the reader using it.
    const PropertyListLimits& limits;
    std::size_t values = 0;
    std::size_t text = 0;
    // The refused value is counted too, so once the limit is passed every later call is refused as
    // well.
    bool take_value() { return ++values <= limits.values; }
    bool take_text(std::size_t n) {
        // Comparing with what is left, instead of adding first, keeps a huge `n` from wrapping
        // around. With a limit of 100 and 90 used, 10 more are taken and 11 are refused; a refused
        // request is not charged.
        if (n > limits.text_bytes - std::min(text, limits.text_bytes)) return false;
        text += n;
        return true;
    }
};

// ---- binary form -------------------------------------------------------------------------------------

class BinaryList {
public:
    BinaryList(std::string_view bytes, Budget& budget) : b_(bytes), budget_(budget) {}

    std::optional<json> read() {
        // The trailer: 6 unused bytes, offset size, reference size, object count, top object, table offset.
        if (b_.size() < 8 + 32 || b_.substr(0, 8) != "bplist00") return std::nullopt;
        // Start of the 32-byte trailer. The size check above guarantees that it does not overlap
        // the 8-byte signature.
        std::size_t t = b_.size() - 32;
        offset_size_ = byte(t + 6);
        ref_size_ = byte(t + 7);
        std::uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return std::nullopt;
        // Every object takes at least one byte before the table, and the table lies before the trailer:
        // the counts are checked against the size before anything is read.
        if (count == 0 || top >= count || table < 8 || table > t) return std::nullopt;
        // Written with subtraction and division so that no crafted count can overflow. With the
        // table at 20, the trailer at 28 and one-byte offsets, the object area allows 12 objects
        // but the table only 8, so a count of 9 is refused.
        if (count > table - 8 || count > (t - table) / offset_size_) return std::nullopt;
        count_ = count;
        table_ = std::size_t(table);
        // The sizes, the count and the table position must be set by now, as every lookup below
        // relies on them.
        return object(top, 0);
    }

private:
    // Does no range check: callers prove the position first. The cast keeps bytes from 0x80 up
    // from turning negative.
    unsigned byte(std::size_t at) const { return std::uint8_t(b_[at]); }
    // Reads a big-endian number, so the bytes 01 02 give 258. Callers pass at most 8 for `n`,
    // which is what the result can hold.
    std::uint64_t be(std::size_t at, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
        return v;
    }
    // Where an object starts: inside the object area, which ends at the offset table.
    std::optional<std::size_t> offset_of(std::uint64_t ref) const {
        // With the count check in read(), this keeps the table entry in front of the trailer.
        if (ref >= count_) return std::nullopt;
        std::uint64_t at = be(table_ + std::size_t(ref) * offset_size_, offset_size_);
        // The lower bound excludes the signature; the upper one guarantees that the marker byte
        // can be read.
        if (at < 8 || at >= table_) return std::nullopt;
        return std::size_t(at);
    }
    // The element count after a marker; `at` moves past it. Counts of 15 and more follow as an integer.
    std::optional<std::uint64_t> length(unsigned info, std::size_t& at) const {
        // A string that starts 5F 10 14 has the low half 15, so an integer follows: marker 10
        // means one byte, and 14 gives a length of 20. Shorter lengths sit in the marker itself.
        if (info != 0x0F) return info;
        if (at >= table_) return std::nullopt;
        unsigned marker = byte(at++);
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return std::nullopt;
        std::size_t n = std::size_t(1) << (marker & 0x0F);
        // `at` is at most `table_` here, so the subtraction cannot wrap.
        if (n > table_ - at) return std::nullopt;
        std::uint64_t v = be(at, n);
        at += n;
        return v;
    }
    // Checks that `n` items of `size` bytes from `at` lie inside the object area.
    bool fits(std::size_t at, std::uint64_t n, std::size_t size) const {
        // Dividing the space left avoids the overflow of `n * size`. With 10 bytes left and items
        // of 4 bytes, 2 fit and 3 do not. `size` must not be zero, which read() ensures for
        // references.
        return at <= table_ && n <= (table_ - at) / size;
    }

    std::optional<json> object(std::uint64_t ref, int depth) {
        // This also ends cycles: an array that contains itself goes one level deeper each time
        // until the depth or the value limit refuses it. The top object has depth 0, so a limit of
        // 64 admits depth 64 and refuses 65.
        if (depth > budget_.limits.depth || !budget_.take_value()) return std::nullopt;
        auto start = offset_of(ref);
        if (!start) return std::nullopt;
        std::size_t at = *start;
        unsigned marker = byte(at++);
        unsigned kind = marker >> 4, info = marker & 0x0F;
        switch (kind) {
            case 0x0:
                if (info == 0x08) return json(false);
                if (info == 0x09) return json(true);
                if (info == 0x00 || info == 0x0F) return json();
                return std::nullopt;
            case 0x1: {
                if (info > 4) return std::nullopt;
                // The low half is the power of two of the byte count: 0 means one byte, 3 means
                // eight and 4 means sixteen.
                std::size_t n = std::size_t(1) << info;
                if (!fits(at, n, 1)) return std::nullopt;
                if (n == 16) return json(std::int64_t(be(at + 8, 8)));  // the low half of a 128-bit integer
                std::uint64_t v = be(at, n);
                // So the single byte FF is 255, while eight bytes of FF are -1.
                if (n == 8) return json(std::int64_t(v));  // eight bytes are signed, shorter ones not
                return json(v);
            }
            case 0x2: {
                if (info != 2 && info != 3) return std::nullopt;
                std::size_t n = std::size_t(1) << info;
                if (!fits(at, n, 1)) return std::nullopt;
                std::uint64_t v = be(at, n);
                if (n == 4) {
                    std::uint32_t w = std::uint32_t(v);
                    float f;
                    // Copies the bit pattern instead of converting the number. be() has already
                    // put the bytes in the machine's order.
                    std::memcpy(&f, &w, 4);
                    return json(double(f));
                }
                double d;
                std::memcpy(&d, &v, 8);
                return json(d);
            }
            case 0x3:
                if (info != 3 || !fits(at, 8, 1)) return std::nullopt;
                return json();  // a date: not used by the import
            case 0x4: {
                auto n = length(info, at);
                // The content is dropped and so costs no text budget, but a length that runs out
                // of the object area still refuses the list.
                if (!n || !fits(at, *n, 1)) return std::nullopt;
                return json();  // data: not used by the import
            }
            case 0x5: {
                auto n = length(info, at);
                if (!n || !fits(at, *n, 1) || !budget_.take_text(std::size_t(*n))) return std::nullopt;
                return json(utf8_repaired(b_.substr(at, std::size_t(*n))));
            }
            case 0x6: {
                auto n = length(info, at);
                // The length counts two-byte units. fits() comes first, so doubling it for the
                // budget cannot overflow; 3 units are charged as 6 bytes, whatever their length in
                // UTF-8.
                if (!n || !fits(at, *n, 2) || !budget_.take_text(std::size_t(*n) * 2)) return std::nullopt;
                std::string le(b_.substr(at, std::size_t(*n) * 2));
                // The list stores the units high byte first, while the decoder expects the low
                // byte first.
                for (std::size_t i = 0; i + 1 < le.size(); i += 2) std::swap(le[i], le[i + 1]);
                return json(platform::utf16le_decode(as_bytes(le)));
            }
            case 0x8:
                // The low half is the byte count less one, so marker 80 is followed by one byte.
                if (!fits(at, info + 1, 1)) return std::nullopt;
                return json();  // a UID: not used by the import
            case 0xA:
            case 0xC: {
                auto n = length(info, at);
                // Only the references must fit here; each element is charged when object() is
                // called for it.
                if (!n || !fits(at, *n, ref_size_)) return std::nullopt;
                json out = json::array();
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto element = object(be(at + std::size_t(i) * ref_size_, ref_size_), depth + 1);
                    if (!element) return std::nullopt;
                    out.push_back(std::move(*element));
                }
                return out;
            }
            case 0xD: {
                auto n = length(info, at);
                // The first comparison keeps `*n * 2` from wrapping before fits() sees it.
                if (!n || *n > table_ / 2 || !fits(at, *n * 2, ref_size_)) return std::nullopt;
                json out = json::object();
                for (std::uint64_t i = 0; i < *n; ++i) {
                    // All key references come first, then all value references. With 3 pairs and
                    // one-byte references, the keys are at `at` to `at + 2` and the values at `at
                    // + 3` to `at + 5`. Keys go through object() as well, so each pair costs at
                    // least two values.
                    auto key = object(be(at + std::size_t(i) * ref_size_, ref_size_), depth + 1);
                    if (!key || !key->is_string()) return std::nullopt;
                    auto value = object(be(at + std::size_t(*n + i) * ref_size_, ref_size_), depth + 1);
                    if (!value) return std::nullopt;
                    // A key that occurs again replaces the earlier value.
                    out[key->get<std::string>()] = std::move(*value);
                }
                return out;
            }
            default: return std::nullopt;
        }
    }

    std::string_view b_;
    Budget& budget_;
    std::size_t offset_size_ = 0, ref_size_ = 0;
    std::uint64_t count_ = 0;
    std::size_t table_ = 0;
};

// ---- XML form ----------------------------------------------------------------------------------------

class XmlList {
public:
    // Keeps only a view, so the text must outlive the reader.
    XmlList(std::string_view text, Budget& budget) : s_(text), budget_(budget) {}

    std::optional<json> read() {
        // The result can be ignored: a broken comment or declaration leaves the position in front
        // of it, where value() refuses it.
        skip_misc();
        bool wrapped = false;
        if (s_.substr(pos_).starts_with("<plist")) {
            auto tag = open_tag();
            // The test above matches only a prefix, so a longer name such as "plists" is caught
            // here.
            if (!tag || tag->name != "plist") return std::nullopt;
            if (tag->empty) return std::nullopt;
            wrapped = true;
        }
        auto value = this->value(0);
        if (!value) return std::nullopt;
        if (wrapped && !close_tag("plist")) return std::nullopt;
        skip_misc();
        // Anything but white space, comments and the like after the list refuses it. A broken
        // comment at the end is caught too, as the position then stays short of the end.
        if (pos_ != s_.size()) return std::nullopt;
        return value;
    }

private:
    struct Tag {
        // A view into the document, not a copy, so it stays valid after the tag object is gone.
        std::string_view name;
        bool empty = false;  // <name/>
    };

    bool at_end() const { return pos_ >= s_.size(); }
    std::string_view rest() const { return s_.substr(pos_); }
    void skip_space() {
        while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
    }
    bool skip_past(std::string_view end) {
        auto p = s_.find(end, pos_);
        if (p == std::string_view::npos) return false;
        pos_ = p + end.size();
        return true;
    }
    // White space, comments, the declaration and the document type between elements.
    bool skip_misc() {
        // Repeats until none of the forms matches, as they may follow each other in any order.
        // False means one of them is broken, and the position then stays at its start.
        for (;;) {
            skip_space();
            std::string_view r = rest();
            if (r.starts_with("<!--")) {
                if (!skip_past("-->")) return false;
            } else if (r.starts_with("<?")) {
                if (!skip_past("?>")) return false;
            } else if (r.starts_with("<!DOCTYPE")) {
                // An internal subset could declare entities; the import's files have none.
                auto close = s_.find('>', pos_);
                if (close == std::string_view::npos || s_.substr(pos_, close - pos_).find('[') != std::string_view::npos)
                    return false;
                pos_ = close + 1;
            } else {
                return true;
            }
        }
    }
    std::optional<Tag> open_tag() {
        if (at_end() || s_[pos_] != '<') return std::nullopt;
        std::size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view inside = s_.substr(pos_ + 1, close - pos_ - 1);
        // Closing tags, comments and declarations are no open tags; the position is left unchanged
        // for them.
        if (inside.empty() || inside.front() == '/' || inside.front() == '!' || inside.front() == '?') return std::nullopt;
        Tag tag;
        if (inside.back() == '/') {
            tag.empty = true;
            inside.remove_suffix(1);
        }
        // Attributes are dropped: `plist version="1.0"` gives "plist". Without white space the
        // search finds nothing and the whole text is the name. For `<true />` the slash is removed
        // first and the blank ends the name.
        tag.name = inside.substr(0, inside.find_first_of(" \t\r\n"));
        pos_ = close + 1;
        return tag;
    }
    bool close_tag(std::string_view name) {
        if (!skip_misc()) return false;
        std::string_view r = rest();
        if (!r.starts_with("</") || r.substr(2, name.size()) != name) return false;
        pos_ += 2 + name.size();
        skip_space();
        // Requiring ">" after the name, with only white space between, keeps "</strings>" from
        // closing "string".
        if (at_end() || s_[pos_] != '>') return false;
        ++pos_;
        return true;
    }
    // Character data up to the next "<", entities and CDATA sections resolved, comments dropped.
    std::optional<std::string> text() {
        std::string out;
        for (;;) {
            std::size_t lt = s_.find('<', pos_);
            // Text must be followed by a tag, so reaching the end of the document here means that
            // the element was never closed.
            if (lt == std::string_view::npos) return std::nullopt;
            // Each piece is decoded by itself, so an entity cannot begin before a comment or CDATA
            // section and end after it.
            if (!append_decoded(out, s_.substr(pos_, lt - pos_))) return std::nullopt;
            pos_ = lt;
            std::string_view r = rest();
            if (r.starts_with("<![CDATA[")) {
                std::size_t end = s_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) return std::nullopt;
                // The 9 is the length of the opening mark. The content is copied without decoding,
                // so "&amp;" stays five characters here.
                if (!budget_.take_text(end - pos_ - 9)) return std::nullopt;
                out.append(s_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (r.starts_with("<!--")) {
                if (!skip_past("-->")) return std::nullopt;
            } else {
                // Any other "<" ends the text, and the position stays on it for the caller to read
                // as a tag.
                return utf8_repaired(out);
            }
        }
    }
    bool append_decoded(std::string& out, std::string_view raw) {
        // The raw size is enough as a charge, since no reference decodes to more bytes than it
        // takes up: "&amp;" is five bytes and gives one.
        if (!budget_.take_text(raw.size())) return false;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            std::size_t semi = raw.find(';', i);
            // The longest useful form, "&#x10FFFF;", has its semicolon 9 places after the "&". A
            // bare "&" without a semicolon near it refuses the text.
            if (semi == std::string_view::npos || semi - i > 12) return false;
            std::string_view name = raw.substr(i + 1, semi - i - 1);
            if (name == "lt") out += '<';
            else if (name == "gt") out += '>';
            else if (name == "amp") out += '&';
            else if (name == "quot") out += '"';
            else if (name == "apos") out += '\'';
            else if (name.starts_with('#') && name.size() > 1) {
                bool hex = name[1] == 'x' || name[1] == 'X';
                std::string digits(name.substr(hex ? 2 : 1));
                if (digits.empty()) return false;
                char* end = nullptr;
                unsigned long c = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                // Refuses trailing characters, zero, surrogates and numbers beyond Unicode. A
                // number too large for strtoul comes back as its maximum and fails the range check
                // too. "&#x41;" passes as 65, the letter A.
                if (*end || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
                vn::append_utf8(out, char32_t(c));
            } else {
                return false;
            }
            // Stops on the semicolon; the loop's own step then moves past it.
            i = semi;
        }
        return true;
    }
    // The text of a simple element whose open tag was read.
    std::optional<std::string> element_text(const Tag& tag) {
        // A tag such as `<string/>` has no closing tag to look for and gives an empty text.
        if (tag.empty) return std::string();
        auto t = text();
        // text() stops at any tag, so an element nested inside a simple one fails here.
        if (!t || !close_tag(tag.name)) return std::nullopt;
        return t;
    }

    std::optional<json> value(int depth) {
        if (depth > budget_.limits.depth || !budget_.take_value() || !skip_misc()) return std::nullopt;
        auto tag = open_tag();
        if (!tag) return std::nullopt;
        const std::string_view name = tag->name;
        if (name == "true" || name == "false") {
            // Accepts both `<true/>` and `<true></true>`.
            if (!tag->empty && !close_tag(name)) return std::nullopt;
            return json(name == "true");
        }
        if (name == "string") {
            auto t = element_text(*tag);
            if (!t) return std::nullopt;
            return json(std::move(*t));
        }
        if (name == "integer") {
            auto t = element_text(*tag);
            if (!t) return std::nullopt;
            // White space around the number is allowed. strtoll and strtoull would skip it in
            // front but stop at it behind, and the test of `*end` would then refuse the number.
            std::string_view v = *t;
            while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
            std::string digits(v);
            if (digits.empty()) return std::nullopt;
            char* end = nullptr;
            // The conversions set errno on overflow but do not clear it, so an old error would
            // otherwise refuse a good number.
            errno = 0;
            if (digits.front() == '-') {
                long long n = std::strtoll(digits.c_str(), &end, 10);
                if (*end || errno) return std::nullopt;
                return json(std::int64_t(n));
            }
            // Numbers without a minus sign are read as unsigned, so values up to
            // 18446744073709551615 are kept; negative ones are signed and reach down to the 64-bit
            // minimum.
            unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
            if (*end || errno) return std::nullopt;
            return json(std::uint64_t(n));
        }
        if (name == "real") {
            auto t = element_text(*tag);
            if (!t) return std::nullopt;
            char* end = nullptr;
            double d = std::strtod(t->c_str(), &end);
            if (end == t->c_str()) return std::nullopt;
            return json(d);
        }
        if (name == "data" || name == "date") {
            // The content is read all the same, to get past the closing tag, and is charged as
            // text.
            if (!element_text(*tag)) return std::nullopt;
            return json();  // not used by the import
        }
        if (name == "array") {
            json out = json::array();
            if (tag->empty) return out;
            for (;;) {
                if (!skip_misc()) return std::nullopt;
                // Any closing tag ends the loop; close_tag() then checks that it is the array's
                // own.
                if (rest().starts_with("</")) break;
                auto element = value(depth + 1);
                if (!element) return std::nullopt;
                out.push_back(std::move(*element));
            }
            if (!close_tag("array")) return std::nullopt;
            return out;
        }
        if (name == "dict") {
            json out = json::object();
            if (tag->empty) return out;
            for (;;) {
                if (!skip_misc()) return std::nullopt;
                if (rest().starts_with("</")) break;
                auto key_tag = open_tag();
                // The key is read here and not through value(), so it is charged by hand. A pair
                // thus costs at least two values, as in the binary form.
                if (!key_tag || key_tag->name != "key" || !budget_.take_value()) return std::nullopt;
                auto key = element_text(*key_tag);
                if (!key) return std::nullopt;
                auto member = value(depth + 1);
                if (!member) return std::nullopt;
                out[*key] = std::move(*member);
            }
            if (!close_tag("dict")) return std::nullopt;
            return out;
        }
        // An unknown element refuses the whole list instead of being skipped.
        return std::nullopt;
    }

    std::string_view s_;
    Budget& budget_;
    std::size_t pos_ = 0;
};

// ---- XML text: its encoding and line ends -----------------------------------------------------------

// The encoding the XML declaration names ("" when it names none); none when the declaration is broken.
std::optional<std::string> declared_encoding(std::string_view text) {
    // An empty result lets the caller assume UTF-8, whereas none makes it refuse the document.
    if (!text.starts_with("<?xml")) return std::string();
    std::size_t end = text.find("?>");
    if (end == std::string_view::npos || end > 4096) return std::nullopt;
    std::string_view decl = text.substr(5, end - 5);
    std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return std::string();
    // XML's white space is the four of ascii_trim.
    std::string_view rest = ascii_trim(decl.substr(at + 8));
    if (!rest.starts_with('=')) return std::nullopt;
    rest = ascii_trim(rest.substr(1));
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return std::nullopt;
    // The closing quote must be the same character as the opening one. From `encoding = "UTF-8"`
    // the steps leave `= "UTF-8"`, then `"UTF-8"`, then utf-8 in lower case, as the caller
    // compares it.
    std::size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    return ascii_lowered(rest.substr(1, close - 1));
}

std::string utf16be_decode(std::string_view bytes) {
    // Clearing the lowest bit drops an odd last byte: 7 bytes become 6, so the swap works on whole
    // pairs.
    std::string swapped(bytes.substr(0, bytes.size() & ~std::size_t(1)));
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return platform::utf16le_decode(as_bytes(swapped));
}

std::string latin1_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += char(b);
        } else {
            // Latin-1 bytes equal their code points, and those from 0x80 to 0xFF take exactly two
            // bytes in UTF-8: E9 becomes C3 A9.
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// XML reads every CR LF pair and every lone CR as one LF.
std::string normalise_line_ends(std::string text) {
    if (text.find('\r') == std::string::npos) return text;
    // Works in place: `out` never passes `i`, so no character is overwritten before it is read.
    // "a", CR, LF, "b", CR, "c" becomes "a", LF, "b", LF, "c".
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            text[out++] = '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            text[out++] = text[i];
        }
    }
    text.resize(out);
    return text;
}

// The document as UTF-8 text: a byte-order mark decides (UTF-8, UTF-16 in either order), else the
// declaration: UTF-8 (also when it names none), US-ASCII or ISO-8859-1. Any other encoding, UTF-16
// without its mark among them, is not read.
std::optional<std::string> xml_document_text(std::string_view bytes) {
    std::string text;
    // A mark wins over the declaration, which is then not consulted; the XML reader later skips it
    // like any other "<?" part.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        text = std::string(bytes.substr(3));
    } else if (bytes.starts_with("\xFF\xFE")) {
        text = platform::utf16le_decode(as_bytes(bytes.substr(2)));
    } else if (bytes.starts_with("\xFE\xFF")) {
        text = utf16be_decode(bytes.substr(2));
    } else {
        auto encoding = declared_encoding(bytes);
        if (!encoding) return std::nullopt;
        if (encoding->empty() || *encoding == "utf-8" || *encoding == "utf8") {
            text = std::string(bytes);
        } else if (*encoding == "us-ascii" || *encoding == "ascii") {
            // A byte outside ASCII contradicts the declaration, so the document is refused instead
            // of repaired.
            for (unsigned char c : bytes)
                if (c >= 0x80) return std::nullopt;
            text = std::string(bytes);
        } else if (*encoding == "iso-8859-1" || *encoding == "latin1" || *encoding == "iso_8859-1" || *encoding == "l1") {
            text = latin1_decode(bytes);
        } else {
            return std::nullopt;
        }
    }
    // This happens before entities are resolved, so a CR written as "&#13;" is kept in the text.
    return normalise_line_ends(std::move(text));
}

}  // namespace

std::optional<json> read_property_list(std::string_view bytes, const PropertyListLimits& limits) {
    // Each value a list makes costs it some bytes of its own, unless it is a reference to another: a small
    // file that expands into many values is refused long before the bound for large ones.
    PropertyListLimits bounded = limits;
    // The comparison keeps the product and sum from wrapping. A file of 100 bytes may produce 1824
    // values, and a lower limit from the caller still applies.
    const std::size_t by_size = bytes.size() > (SIZE_MAX - 1024) / 8 ? SIZE_MAX : 1024 + 8 * bytes.size();
    bounded.values = std::min(limits.values, by_size);
    Budget budget{bounded};
    if (bytes.starts_with("bplist")) return BinaryList(bytes, budget).read();
    auto text = xml_document_text(bytes);
    if (!text) return std::nullopt;
    // The reader only views `text`, which lives until the return; the JSON it builds holds its own
    // strings.
    return XmlList(*text, budget).read();
}

}  // namespace vn::desktop
