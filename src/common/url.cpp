/*
 * Turns text into a Url by the WHATWG URL rules and writes a Url back as text. Url::parse trims
 * the input and drives UrlParser over it; its states write scheme, userinfo, host, port, query and
 * fragment straight into the Url, while the path is gathered in the parser and stored only after a
 * successful run. Hosts go through parse_host, which picks the IPv6, opaque, IPv4 or domain road.
 * Components are stored percent-encoded, so href, origin and path_and_query put them together
 * without encoding again. The setters use the same encode sets, and set_path reruns the state
 * machine on a copy.
 */
#include "common/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "common/ascii.h"

namespace vn {

namespace {

// These three know ASCII only and ignore the locale, so a byte of 0x80 or above is neither letter
// nor digit.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// c0 covers just controls and bytes above 0x7E and is contained in all the others. fragment adds
// '`' where query adds '#', so neither of those two contains the other.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Works as a ladder: each test adds characters and each set leaves at its own rung, so the order
// of the lines defines the sets. '`' is encoded in a fragment, left alone in a query and encoded
// again in a path. '%' is in no set, so an escape already in the text, such as %2F, passes
// unchanged and encoding twice gives the same result as once.
bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    if (set == EncodeSet::c0) return false;
    if (c == ' ' || c == '"' || c == '<' || c == '>') return true;
    if (set == EncodeSet::fragment) return c == '`';
    if (c == '#') return true;
    if (set == EncodeSet::query) return false;
    if (set == EncodeSet::special_query) return c == '\'';
    if (c == '?' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::path) return false;
    // Reached for userinfo alone. The range from '[' to '^' takes in the backslash and ']' too.
    // Encoding ':', '/' and '@' keeps a name or password from ending early when the href is parsed
    // again.
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// Appends, so a component can be built from many calls, as the parser does byte by byte. The two
// bytes C3 A4 of one character become %C3%A4 whether they come in one call or two. s must not view
// out itself, whose storage may move.
void encode_into(std::string& out, std::string_view s, EncodeSet set) {
    static const char* hex = "0123456789ABCDEF";
    // The unsigned type matters: a signed byte of 0x80 or above would shift to a negative index
    // into hex.
    for (unsigned char c : s) {
        if (needs_encoding(c, set)) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
}

std::string encode(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    encode_into(out, s, set);
    return out;
}

// For these schemes the parser takes a backslash as a slash, reads the host as a domain or IP
// address instead of opaque text, and encodes the apostrophe in a query. The comparison is exact,
// so the scheme must be in lower case, as the scheme state stores it.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// Adds '%' because a domain is checked after percent-decoding, where a '%' is a plain character.
// An opaque host is not decoded and may keep its escapes.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// The IPv6 parser of the URL rules (with the dotted IPv4 tail), then the canonical text: the first
// longest run of two or more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view in) {
    // Eight 16-bit pieces, zero until written. piece is the next one to fill; compress is the
    // index of the first piece after "::", or -1 while none was seen. The "::" itself uses up one
    // index.
    std::array<unsigned, 8> address{};
    int piece = 0;
    int compress = -1;
    size_t p = 0;
    // Past the end this gives NUL, which matches no character tested below, so looking ahead needs
    // no bounds check.
    auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < in.size()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave open how many zeros each stands for.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && p < in.size() && is_hex(in[p])) {
            value = value * 16 + unsigned(ascii_hex_value(in[p]));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hex but belong to the first decimal number, so p goes back
            // over them and they are read again. The tail fills two pieces, hence at most six
            // before it.
            p -= size_t(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (p < in.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    // A digit after a leading 0 is refused, so "01" is an error and not octal. The
                    // limit of 255 is tested after every digit, which also keeps the number from
                    // overflowing.
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = address[piece] * 0x100 + unsigned(ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' at the end is an error. In "1::" the second ':' is still unread here
            // and is taken at the top of the loop.
            if (p >= in.size()) return std::nullopt;
        } else if (p < in.size()) {
            return std::nullopt;
        }
        address[piece] = value;
        ++piece;
    }
    // Moves the pieces behind "::" to the end, last one first, and the zeros they change places
    // with fill the gap. "1::2" has 1 at index 0 and 2 at index 2, with compress 2 and piece 3, so
    // one swap takes the 2 to index 7. Without "::" all eight pieces must have been given.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Starting best_len at 1 leaves a lone zero piece written as 0, and the strict comparison
    // below keeps the earlier of two equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A piece before the run has already written its ':', so one more completes the "::";
            // at index 0 both are still to be written.
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", address[i]);
        out += buf;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// One IPv4 part: decimal, 0x hex or leading-zero octal.
std::optional<unsigned long long> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Only the prefix was there: "0x" counts as 0. A plain "0" is a single character and stays
    // decimal.
    if (s.empty()) return 0;
    unsigned long long v = 0;
    for (char c : s) {
        int d;
        if (is_digit(c)) d = c - '0';
        else if (radix == 16 && is_hex(c)) d = ascii_hex_value(c);
        else return std::nullopt;
        // Refuses 8 and 9 in an octal part: "08" is no number, while "010" is 8.
        if (d >= radix) return std::nullopt;
        v = v * unsigned(radix) + unsigned(d);
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: only "too large" matters
    }
    return v;
}

// Gives one piece more than there are separators, so empty input yields one empty piece and back()
// on the result is valid. The pieces are views into s and live no longer than its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Once the last part looks numeric, parse_host takes the answer of parse_ipv4 and does not fall
// back to a domain. "a.1" is therefore no valid host, and neither is "a.0x", since the hex digits
// may be missing. One trailing dot is ignored.
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_hex);
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<unsigned long long> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        nums.push_back(*n);
    }
    // Each part before the last stands for exactly one byte.
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    unsigned long long limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    unsigned long long v = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// UTS #46 ToASCII as the URL rules ask for it: nontransitional, bidi and joiner checks on, STD3 rules,
// hyphen checks and DNS lengths off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (unsigned char)c < 0x80; });
    std::string low = ascii_lowered(domain);
    bool punycode = low.starts_with("xn--") || low.find(".xn--") != std::string::npos;
    // Plain ASCII without an "xn--" label needs no more than lower-casing and skips ICU. The text
    // is not yet checked for forbidden characters; parse_host does that for both roads.
    if (ascii && !punycode) return low;
    // Opened once, for the first domain that needs it, and kept while the process runs. If ICU
    // cannot open it, such domains are refused while plain ASCII ones still parse.
    static UIDNA* const uts46 = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    // The size limit keeps the int32_t conversions below in range: 0x7FFFFFF bytes make a first
    // buffer of 536870972 bytes, under 2^31.
    if (!uts46 || domain.size() > 0x7FFFFFF) return std::nullopt;
    // What ICU reports but the URL rules overlook; an error bit outside this mask refuses the
    // host.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(uts46, domain.data(), int32_t(domain.size()), out.data(),
                                           int32_t(out.size()), &info, &status);
        // ICU has told the length it needs, so the second attempt has room for it and two attempts
        // are enough.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(size_t(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(size_t(n));
        return out;
    }
    return std::nullopt;
}

// The host parser: IPv6 in brackets, an opaque host for the other schemes, else a domain or IPv4.
std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // A lone '[' is refused before the substr below takes two from the size. "[]" gets through
        // and fails in parse_ipv6, which finds no pieces.
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return std::nullopt;
        // An opaque host is neither decoded nor lower-cased, and it may be empty.
        return encode(input, EncodeSet::c0);
    }
    // The check for forbidden characters has to come after decoding and mapping: "a%2Fb" becomes
    // "a/b" here and is refused for its slash.
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// An escaped dot counts as a dot in either case, so "/a/%2E%2e/b" resolves like "/a/../b". This
// works on the encoded segment because encoding leaves '%' alone.
bool is_single_dot(std::string_view s) { return s == "." || ascii_lowered(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    // All four spellings have 2 to 6 characters, so longer segments are spared the lower-casing.
    if (s.size() < 2 || s.size() > 6) return false;
    auto l = ascii_lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// '|' may stand for the ':'. The path state rewrites it, and the normalized form is what later
// checks on stored segments look for.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// The letter must fill its whole segment: "C:" and "C:/x" count, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The inverse of join_path: "/a/b" gives two segments, "/" gives one empty segment and empty text
// gives none. A non-empty text must begin with '/', since its first byte is dropped unread.
std::vector<std::string> split_path(const std::string& serialized) {
    std::vector<std::string> out;
    if (serialized.empty()) return out;
    for (auto part : split(std::string_view(serialized).substr(1), '/')) out.emplace_back(part);
    return out;
}

std::string join_path(const std::vector<std::string>& segments) {
    std::string out;
    for (auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

}  // namespace

// The basic URL parser of the WHATWG URL rules as a state machine over the input's bytes (every
// delimiter is ASCII, so bytes of other characters only ever get percent-encoded or reach the host
// parser whole). It writes into the Url it is given; the path setter runs it from the path start state
// with the rules' "state override", under which '?' and '#' belong to the path.
class UrlParser {
public:
    // A run begins either in scheme_start, for a whole URL, or in path_start, for the path setter;
    // the other states are reached from these.
    enum class State {
        scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
        relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
        file, file_slash, file_host, path_start, path, opaque_path, query, fragment
    };

    // Keeps a view, a pointer and a reference, so the input's text, the base and the Url must
    // outlive the parser. base may be null; input without a scheme then fails.
    UrlParser(std::string_view input, const Url* base, Url& url) : in_(input), base_(base), url_(url) {}

    // The path as parsed: segments, or the opaque path's text.
    std::vector<std::string>& segments() { return path_; }
    // Filled for a URL such as "mailto:x", whose segments then stay empty.
    std::string& opaque() { return opaque_; }

    // False when the input is no URL (the rules' "failure").
    bool run(State start, bool override) {
        State state = start;
        override_ = override;
        std::string buffer;
        bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
        // p is signed because states step it back, down to -1 at the start. The loop takes one
        // turn past the last byte, with eof set, so that a state can close what it has open. c is
        // NUL on that turn, but the input may hold a NUL too, hence the separate eof tests.
        for (std::ptrdiff_t p = 0;; ++p) {
            const bool eof = p >= std::ptrdiff_t(in_.size());
            const char c = eof ? '\0' : in_[size_t(p)];
            auto remaining_starts = [&](char x) { return p + 1 < std::ptrdiff_t(in_.size()) && in_[size_t(p + 1)] == x; };
            // Worked out afresh on each turn, since the scheme becomes known only on the way.
            bool special = is_special_scheme(url_.scheme_);
            bool slash = !eof && (c == '/' || (special && c == '\\'));
            switch (state) {
                case State::scheme_start:
                    if (!eof && is_alpha(c)) {
                        buffer.push_back(ascii_lower(c));
                        state = State::scheme;
                    } else {
                        state = reconsume(State::no_scheme, p);
                    }
                    break;
                case State::scheme:
                    if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                        buffer.push_back(ascii_lower(c));
                    } else if (!eof && c == ':') {
                        url_.scheme_ = buffer;
                        buffer.clear();
                        if (url_.scheme_ == "file") {
                            state = State::file;
                        } else if (is_special_scheme(url_.scheme_) && base_ && base_->scheme() == url_.scheme_) {
                            state = State::special_relative_or_authority;
                        } else if (is_special_scheme(url_.scheme_)) {
                            state = State::special_authority_slashes;
                        } else if (remaining_starts('/')) {
                            state = State::path_or_authority;
                            // Skips the '/' already seen ahead, so that path_or_authority judges
                            // the character after it.
                            ++p;
                        } else {
                            url_.opaque_path_ = true;
                            state = State::opaque_path;
                        }
                    } else {
                        buffer.clear();
                        state = State::no_scheme;
                        // What was gathered is no scheme, as in "a/b". The loop's increment takes
                        // p to 0 and the whole input is read again.
                        p = -1;
                    }
                    break;
                case State::no_scheme:
                    // Without a scheme a base is required, and a base with an opaque path accepts
                    // nothing but a fragment: "#x" works there, "x" and empty input fail.
                    if (!base_ || (base_->has_opaque_path() && c != '#') || (base_->has_opaque_path() && eof))
                        return false;
                    if (base_->has_opaque_path()) {
                        url_.scheme_ = base_->scheme();
                        url_.opaque_path_ = true;
                        opaque_ = base_->path();
                        url_.query_ = base_->query();
                        state = enter_fragment();
                    } else if (base_->scheme() != "file") {
                        state = reconsume(State::relative, p);
                    } else {
                        state = reconsume(State::file, p);
                    }
                    break;
                case State::special_relative_or_authority:
                    if (c == '/' && remaining_starts('/')) {
                        state = State::special_authority_ignore_slashes;
                        ++p;
                    } else {
                        state = reconsume(State::relative, p);
                    }
                    break;
                case State::path_or_authority:
                    if (c == '/' && !eof) {
                        state = State::authority;
                    } else {
                        state = reconsume(State::path, p);
                    }
                    break;
                case State::relative:
                    url_.scheme_ = base_->scheme();
                    // The scheme was taken from the base only just now, so the values from the top
                    // of this turn are out of date.
                    special = is_special_scheme(url_.scheme_);
                    slash = !eof && (c == '/' || (special && c == '\\'));
                    if (slash) {
                        state = State::relative_slash;
                    } else {
                        take_base_authority();
                        take_base_path_and_query();
                        // The base's path and query are copied first and cut back as needed. Empty
                        // input and "#x" keep both, "?x" replaces the query, and other text drops
                        // the query and the last segment: "c" against "/a/b?q" gives "/a/c".
                        if (!opens_query_or_fragment(c, eof, state) && !eof) {
                            url_.query_.reset();
                            shorten_path();
                            state = reconsume(State::path, p);
                        }
                    }
                    break;
                case State::relative_slash:
                    if (special && !eof && (c == '/' || c == '\\')) {
                        state = State::special_authority_ignore_slashes;
                    } else if (c == '/' && !eof) {
                        state = State::authority;
                    } else {
                        // After a single slash only the authority comes from the base. The path
                        // starts empty, so "/x" replaces all of it.
                        take_base_authority();
                        state = reconsume(State::path, p);
                    }
                    break;
                case State::special_authority_slashes:
                    state = State::special_authority_ignore_slashes;
                    if (c == '/' && remaining_starts('/')) ++p;
                    else --p;
                    break;
                case State::special_authority_ignore_slashes:
                    if (eof || (c != '/' && c != '\\')) {
                        state = reconsume(State::authority, p);
                    }
                    break;
                case State::authority:
                    if (c == '@' && !eof) {
                        // Which '@' is the last cannot be known in advance, so each one turns the
                        // text before it into userinfo, and a further one shows that the previous
                        // was part of it. "a@b@h" gives the user name "a%40b" and the host h.
                        if (at_sign_seen) buffer.insert(0, "%40");
                        at_sign_seen = true;
                        take_userinfo(buffer, password_token_seen);
                    } else if (eof || slash || c == '?' || c == '#') {
                        if (at_sign_seen && buffer.empty()) return false;
                        // The buffer holds the bytes since the last '@' unchanged, so its size is
                        // the way back. For "h/" with p on the slash it goes back 2, and the
                        // loop's increment lands on 'h' for the host state.
                        p -= std::ptrdiff_t(buffer.size()) + 1;
                        buffer.clear();
                        state = State::host;
                    } else {
                        buffer.push_back(c);
                    }
                    break;
                case State::host:
                    // Inside brackets a ':' belongs to an IPv6 address, so in "[::1]:80" only the
                    // last one opens the port.
                    if (c == ':' && !eof && !inside_brackets) {
                        if (buffer.empty() || !take_host(buffer, special)) return false;
                        state = State::port;
                    } else if (eof || slash || c == '?' || c == '#') {
                        if ((special && buffer.empty()) || !take_host(buffer, special)) return false;
                        state = reconsume(State::path_start, p);
                    } else {
                        if (c == '[') inside_brackets = true;
                        if (c == ']') inside_brackets = false;
                        buffer.push_back(c);
                    }
                    break;
                case State::port:
                    if (!eof && is_digit(c)) {
                        buffer.push_back(c);
                    } else if (eof || slash || c == '?' || c == '#') {
                        if (!buffer.empty() && !take_port(buffer)) return false;
                        state = reconsume(State::path_start, p);
                    } else {
                        return false;
                    }
                    break;
                case State::file:
                    url_.scheme_ = "file";
                    url_.host_ = std::string();
                    if (!eof && (c == '/' || c == '\\')) {
                        state = State::file_slash;
                    } else if (base_ && base_->scheme() == "file") {
                        url_.host_ = base_->host();
                        take_base_path_and_query();
                        if (!opens_query_or_fragment(c, eof, state) && !eof) {
                            url_.query_.reset();
                            // A reference that brings its own drive letter replaces the whole base
                            // path; any other replaces the last segment.
                            if (!starts_with_drive_letter(in_.substr(size_t(p)))) shorten_path();
                            else path_.clear();
                            state = reconsume(State::path, p);
                        }
                    } else {
                        state = reconsume(State::path, p);
                    }
                    break;
                case State::file_slash:
                    if (!eof && (c == '/' || c == '\\')) {
                        state = State::file_host;
                    } else {
                        if (base_ && base_->scheme() == "file") {
                            url_.host_ = base_->host();
                            auto base_path = split_path(base_->path());
                            if (!starts_with_drive_letter(in_.substr(std::min(size_t(p), in_.size()))) &&
                                !base_path.empty() && is_normalized_drive_letter(base_path[0]))
                                path_.push_back(base_path[0]);
                        }
                        state = reconsume(State::path, p);
                    }
                    break;
                case State::file_host:
                    if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                        // Whichever branch follows, the delimiter or the end is left for the next
                        // state to read.
                        --p;
                        if (!override_ && is_drive_letter(buffer)) {
                            state = State::path;  // the buffer stays: it is the path's first segment
                        } else if (buffer.empty()) {
                            url_.host_ = std::string();
                            state = State::path_start;
                        } else {
                            auto h = parse_host(buffer, true);
                            if (!h) return false;
                            url_.host_ = *h == "localhost" ? std::string() : *h;
                            buffer.clear();
                            state = State::path_start;
                        }
                    } else {
                        buffer.push_back(c);
                    }
                    break;
                case State::path_start:
                    if (special) {
                        state = State::path;
                        if (eof || (c != '/' && c != '\\')) --p;
                    } else if (override_ || !opens_query_or_fragment(c, eof, state)) {
                        if (!eof) {
                            state = State::path;
                            if (c != '/') --p;
                        } else if (override_ && !url_.host_) {
                            // Setting an empty path on a URL without a host leaves one empty
                            // segment, written as "/".
                            path_.emplace_back();
                        }
                    }
                    break;
                case State::path:
                    // Under the override '?' and '#' do not end the segment; they go to
                    // encode_into and become %3F and %23.
                    if (eof || slash || (!override_ && (c == '?' || c == '#'))) {
                        if (is_double_dot(buffer)) {
                            shorten_path();
                            // A dot segment at the very end leaves an empty segment, so the path
                            // still ends in a slash: "/a/b/.." gives "/a/". If a slash follows,
                            // the next segment takes that place.
                            if (!slash) path_.emplace_back();
                        } else if (is_single_dot(buffer) && !slash) {
                            path_.emplace_back();
                        } else if (!is_single_dot(buffer)) {
                            if (url_.scheme_ == "file" && path_.empty() && is_drive_letter(buffer)) buffer[1] = ':';
                            path_.push_back(buffer);
                        }
                        buffer.clear();
                        opens_query_or_fragment(c, eof, state);
                    } else {
                        encode_into(buffer, std::string_view(&c, 1), EncodeSet::path);
                    }
                    break;
                case State::opaque_path:
                    if (!opens_query_or_fragment(c, eof, state) && !eof)
                        encode_into(opaque_, std::string_view(&c, 1), EncodeSet::c0);
                    break;
                case State::query:
                    if (eof || (!override_ && c == '#')) {
                        // The query is gathered raw and encoded in one go at its end.
                        // Dereferencing is valid because enter_query, the sole way into this
                        // state, has set an empty string.
                        encode_into(*url_.query_, buffer, special ? EncodeSet::special_query : EncodeSet::query);
                        buffer.clear();
                        if (!eof) {
                            state = enter_fragment();
                        }
                    } else {
                        buffer.push_back(c);
                    }
                    break;
                case State::fragment:
                    if (!eof) encode_into(*url_.fragment_, std::string_view(&c, 1), EncodeSet::fragment);
                    break;
            }
            // If the state stepped p back at the end, p is now below the size and the loop goes
            // on, so the next state gets its own turn with eof set.
            if (eof && p >= std::ptrdiff_t(in_.size())) return true;
        }
    }

private:
    // The code point is read again, in the next state.
    static State reconsume(State next, std::ptrdiff_t& p) {
        // The loop's increment cancels this, so the next turn sees the same position.
        --p;
        return next;
    }
    // '?' opens the query and '#' the fragment; false for any other code point and at the end.
    bool opens_query_or_fragment(char c, bool eof, State& state) {
        if (eof) return false;
        if (c == '?') state = enter_query();
        else if (c == '#') state = enter_fragment();
        else return false;
        return true;
    }
    // The userinfo before an '@', which empties the buffer: up to the first ':' the username, after it
    // the password. An earlier '@' was put back into the buffer as "%40".
    void take_userinfo(std::string& buffer, bool& password_token_seen) {
        for (char b : buffer) {
            // Only the first ':' separates: "u:a:b" gives the password "a%3Ab". The flag belongs
            // to run, so it holds across a later '@' as well.
            if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
            }
            encode_into(password_token_seen ? url_.password_ : url_.username_, std::string_view(&b, 1), EncodeSet::userinfo);
        }
        buffer.clear();
    }
    // The port from the buffer's digits, which it empties; false past 65535. The scheme's default port
    // is kept as none.
    bool take_port(std::string& buffer) {
        unsigned long value = 0;
        for (char d : buffer) {
            value = value * 10 + unsigned(d - '0');
            // Tested after every digit, so value stays below 655360 however long the text is.
            // Leading zeros are accepted.
            if (value > 65535) return false;
        }
        if (default_port(url_.scheme_) == std::uint16_t(value)) url_.port_.reset();
        else url_.port_ = std::uint16_t(value);
        buffer.clear();
        return true;
    }
    // Needs a base. The relative states that call this are entered only after no_scheme or the
    // comparison with the base's scheme has found one.
    void take_base_authority() {
        url_.username_ = base_->username();
        url_.password_ = base_->password();
        url_.host_ = base_->host();
        url_.port_ = base_->port();
    }
    State enter_query() {
        url_.query_ = std::string();
        return State::query;
    }
    State enter_fragment() {
        url_.fragment_ = std::string();
        return State::fragment;
    }
    void take_base_path_and_query() {
        path_ = split_path(base_->path());
        url_.query_ = base_->query();
    }
    // The host from the buffer, which it empties; false when it is no valid host.
    bool take_host(std::string& buffer, bool special) {
        auto h = parse_host(buffer, special);
        if (!h) return false;
        url_.host_ = std::move(*h);
        buffer.clear();
        return true;
    }
    void shorten_path() {
        if (url_.scheme_ == "file" && path_.size() == 1 && is_normalized_drive_letter(path_[0])) return;
        if (!path_.empty()) path_.pop_back();
    }

    std::string_view in_;
    const Url* base_;
    Url& url_;
    // Kept apart as segments because ".." and relative input remove a whole one at a time.
    std::vector<std::string> path_;
    std::string opaque_;
    bool override_ = false;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A '%' without two hex digits behind it stays as it is, so "100%" and "%zz" come out unchanged.
// The text is decoded once: "%2541" gives "%41". The result is raw bytes and need not be valid
// UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(char(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Result<Url> Url::parse(std::string_view raw, const Url* base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are removed.
    while (!raw.empty() && (unsigned char)raw.front() <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && (unsigned char)raw.back() <= 0x20) raw.remove_suffix(1);
    // The parser keeps only a view of this cleaned copy, so it has to live until the run is over.
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    Url url;
    UrlParser parser(input, base, url);
    if (!parser.run(UrlParser::State::scheme_start, false)) return fail_coded(ErrorKind::invalid, "invalid_url", "not a URL by the URL rules");
    // The run leaves the path in the parser, so without this step the Url would have none.
    url.path_ = url.opaque_path_ ? std::move(parser.opaque()) : join_path(parser.segments());
    return url;
}

std::uint16_t Url::port_or_default() const {
    if (port_) return *port_;
    // 0 means that neither the URL nor its scheme gives a port.
    return default_port(scheme_).value_or(0);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

void Url::set_path(std::string_view path) {
    if (opaque_path_) {
        // Written so that the href reads back as this path: what would end it ('?', '#'), a leading '/'
        // (which would make it a hierarchical path) and spaces at its end (trimmed from a parsed text)
        // are percent-encoded as well.
        std::string out;
        for (size_t i = 0; i < path.size(); ++i) {
            char c = path[i];
            bool trailing_space = c == ' ' && path.find_first_not_of(' ', i) == std::string_view::npos;
            if (c == '?' || c == '#' || (i == 0 && c == '/') || trailing_space) {
                static const char* hex = "0123456789ABCDEF";
                out += '%';
                out += hex[(unsigned char)c >> 4];
                out += hex[c & 15];
            } else {
                encode_into(out, std::string_view(&c, 1), EncodeSet::c0);
            }
        }
        path_ = std::move(out);
        return;
    }
    // The path setter: the parser from its path start state, on a copy so that nothing else changes.
    std::string input;
    for (char c : path)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
    Url scratch = *this;
    // No base is needed: the path states do not read it and cannot fail. The copy counts for its
    // scheme and host, which decide about backslashes, drive letters and the empty path. The old
    // path plays no part, as the parser begins without segments.
    UrlParser parser(input, nullptr, scratch);
    (void)parser.run(UrlParser::State::path_start, true);
    path_ = join_path(parser.segments());
}

void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        query_.reset();
        return;
    }
    std::string_view q = *query;
    if (q.starts_with("?")) q.remove_prefix(1);
    query_ = encode(q, is_special() ? EncodeSet::special_query : EncodeSet::query);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        fragment_.reset();
        return;
    }
    std::string_view f = *fragment;
    // One leading '#' is dropped. A further one stays unencoded, which still reads back the same,
    // since the fragment state runs to the end of the input.
    if (f.starts_with("#")) f.remove_prefix(1);
    fragment_ = encode(f, EncodeSet::fragment);
}

namespace {
// ":" and the port's digits, without a string of their own.
void append_port(std::string& out, std::uint16_t port) {
    // Room for ':' and the five digits of 65535, filled from the back. The do-while writes a digit
    // for port 0 too.
    char digits[6];
    char* at = digits + sizeof digits;
    do {
        *--at = char('0' + port % 10);
        port = std::uint16_t(port / 10);
    } while (port != 0);
    *--at = ':';
    out.append(at, digits + sizeof digits);
}
}  // namespace

std::string Url::href() const {
    // Sized once: the gateway reads its server's text and origin for every request.
    std::size_t size = scheme_.size() + 1 + path_.size() + (query_ ? query_->size() + 1 : 0) +
                       (fragment_ ? fragment_->size() + 1 : 0);
    // An upper bound: 2 for "//", 2 for the ':' and '@' of the userinfo, 6 for the port. Without a
    // host, 2 cover the "/." below.
    if (host_) size += 2 + username_.size() + password_.size() + 2 + host_->size() + 6;
    else size += 2;
    std::string out;
    out.reserve(size);
    out += scheme_;
    out += ':';
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += "@";
        }
        out += *host_;
        if (port_) append_port(out, *port_);
    } else if (!opaque_path_ && path_.starts_with("//")) {
        // Without a host, a path such as "//a" would be read back as an authority. The "/." in
        // front prevents that, and the parser drops it again as a dot segment.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::origin() const {
    // "null" is the text of an opaque origin, so two URLs that both give it do not share an
    // origin.
    if (!host_ || scheme_ == "file" || !is_special()) return "null";
    std::string out;
    out.reserve(scheme_.size() + 3 + host_->size() + 6);
    out += scheme_;
    out += "://";
    out += *host_;
    // A default port is stored as none, so origins that differ only in spelling it out give the
    // same text.
    if (port_) append_port(out, *port_);
    return out;
}

// Leaves out the fragment; a query that is present but empty still gives a trailing '?'.
std::string Url::path_and_query() const { return query_ ? path_ + "?" + *query_ : path_; }

}  // namespace vn
