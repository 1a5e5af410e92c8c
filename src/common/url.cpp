#include "common/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace vn {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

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
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

std::string encode(std::string_view s, EncodeSet set) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (needs_encoding(c, set)) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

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
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::optional<std::string> parse_ipv6(std::string_view inner) {
    std::string text(inner);
    std::array<unsigned char, 16> raw{};
    if (inet_pton(AF_INET6, text.c_str(), raw.data()) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = unsigned(raw[2 * i]) << 8 | raw[2 * i + 1];
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    char buf[8];
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", pieces[i]);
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
    if (s.empty()) return 0;
    unsigned long long v = 0;
    for (char c : s) {
        int d;
        if (is_digit(c)) d = c - '0';
        else if (radix == 16 && is_hex(c)) d = lower(c) - 'a' + 10;
        else return std::nullopt;
        if (d >= radix) return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // saturate: only "too large" matters
    }
    return v;
}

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
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return std::nullopt;
    unsigned long long limit = 1ull << (8 * (5 - nums.size()));
    if (nums.back() >= limit) return std::nullopt;
    unsigned long long v = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (unsigned char)c < 0x80; });
    std::string low = lower(domain);
    bool punycode = low.starts_with("xn--") || low.find(".xn--") != std::string::npos;
    if (ascii && !punycode) return low;
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
        if (ascii) {
            // An "xn--" label that does not decode is not a valid name.
            return std::nullopt;
        }
        return std::nullopt;
    }
    std::string result(out);
    idn2_free(out);
    return lower(result);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return std::nullopt;
        return encode(input, EncodeSet::c0);
    }
    std::string domain = percent_decode(input);
    auto ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (unsigned char c : *ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    auto l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Splits a path string into segments and merges them onto `segments`.
void merge_path(std::vector<std::string>& segments, std::string_view path, bool special) {
    if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) path.remove_prefix(1);
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || (special && path[i] == '\\')) {
            tokens.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        bool last = i + 1 == tokens.size();
        if (is_double_dot(tokens[i])) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(tokens[i])) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(tokens[i], EncodeSet::path));
        }
    }
}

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

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(char(std::strtol(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

Result<Url> Url::parse(std::string_view raw, const Url* base) {
    auto bad = [](std::string why) { return fail("invalid_url", std::move(why)); };
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are removed.
    while (!raw.empty() && (unsigned char)raw.front() <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && (unsigned char)raw.back() <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

    Url url;
    std::string_view rest = input;
    bool have_scheme = false;
    if (!rest.empty() && is_alpha(rest[0])) {
        size_t i = 1;
        while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                                   rest[i] == '.'))
            ++i;
        if (i < rest.size() && rest[i] == ':') {
            url.scheme_ = lower(rest.substr(0, i));
            rest.remove_prefix(i + 1);
            have_scheme = true;
        }
    }
    if (!have_scheme) {
        if (!base) return bad("no scheme");
        if (base->opaque_path_) {
            if (rest.empty() || rest[0] != '#') return bad("relative to an opaque base");
            Url u = *base;
            u.fragment_ = encode(rest.substr(1), EncodeSet::fragment);
            return u;
        }
        url.scheme_ = base->scheme_;
    }
    const bool special = is_special_scheme(url.scheme_);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    // Decide whether an authority follows, or the URL is relative to `base`.
    bool authority = false, relative = false;
    if (have_scheme) {
        if (special) {
            if (base && base->scheme_ == url.scheme_ && !(rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]))) {
                relative = true;
            } else {
                while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
                authority = true;
            }
        } else if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            authority = true;
        } else if (!rest.starts_with("/")) {
            url.opaque_path_ = true;
        }
    } else {
        relative = true;
    }
    if (relative) {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            if (special)
                while (!rest.empty() && is_slash(rest[0])) rest.remove_prefix(1);
            authority = true;
            relative = false;
        } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
        }
    }

    if (authority) {
        size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end);
        size_t at = auth.rfind('@');
        if (at != std::string_view::npos) {
            std::string_view userinfo = auth.substr(0, at);
            size_t colon = userinfo.find(':');
            url.username_ = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos) url.password_ = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
            auth.remove_prefix(at + 1);
        }
        std::string_view hostpart = auth, portpart;
        bool has_port = false;
        size_t bracket = auth.rfind(']');
        size_t colon = auth.rfind(':');
        if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
            hostpart = auth.substr(0, colon);
            portpart = auth.substr(colon + 1);
            has_port = true;
        }
        if (hostpart.empty()) {
            if (special && url.scheme_ != "file") return bad("empty host");
            if (has_port || at != std::string_view::npos) return bad("empty host");
            url.host_ = std::string();
        } else {
            auto h = parse_host(hostpart, special);
            if (!h) return bad("invalid host");
            url.host_ = *h;
        }
        if (has_port && !portpart.empty()) {
            if (!std::all_of(portpart.begin(), portpart.end(), is_digit)) return bad("invalid port");
            unsigned long p = 0;
            for (char c : portpart) {
                p = p * 10 + unsigned(c - '0');
                if (p > 65535) return bad("port out of range");
            }
            if (default_port(url.scheme_) != std::uint16_t(p)) url.port_ = std::uint16_t(p);
        }
    }

    size_t qpos = rest.find('?');
    size_t hpos = rest.find('#');
    if (qpos != std::string_view::npos && hpos != std::string_view::npos && qpos > hpos) qpos = std::string_view::npos;
    size_t path_end = std::min(qpos, hpos);
    std::string_view path = rest.substr(0, path_end);
    if (hpos != std::string_view::npos) url.fragment_ = encode(rest.substr(hpos + 1), EncodeSet::fragment);
    if (qpos != std::string_view::npos) {
        size_t qend = hpos == std::string_view::npos ? rest.size() : hpos;
        url.query_ = encode(rest.substr(qpos + 1, qend - qpos - 1), special ? EncodeSet::special_query : EncodeSet::query);
    }

    if (url.opaque_path_) {
        url.path_ = encode(path, EncodeSet::c0);
        return url;
    }
    std::vector<std::string> segments;
    if (relative && path.empty()) {
        url.path_ = base->path_;
        if (qpos == std::string_view::npos) url.query_ = base->query_;
        return url;
    }
    if (relative && !is_slash(path[0])) {
        segments = split_path(base->path_);
        if (!segments.empty()) segments.pop_back();
    }
    if (special || !path.empty()) merge_path(segments, path, special);
    url.path_ = join_path(segments);
    return url;
}

std::uint16_t Url::port_or_default() const {
    if (port_) return *port_;
    return default_port(scheme_).value_or(0);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

void Url::set_path(std::string_view path) {
    if (opaque_path_) {
        path_ = encode(path, EncodeSet::c0);
        return;
    }
    std::vector<std::string> segments;
    if (is_special() || !path.empty()) merge_path(segments, path, is_special());
    path_ = join_path(segments);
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
    if (f.starts_with("#")) f.remove_prefix(1);
    fragment_ = encode(f, EncodeSet::fragment);
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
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
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.starts_with("//")) {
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
    if (!host_ || scheme_ == "file" || !is_special()) return "null";
    std::string out = scheme_;
    out += "://";
    out += *host_;
    if (port_) {
        out += ':';
        out += std::to_string(*port_);
    }
    return out;
}

std::string Url::path_and_query() const { return query_ ? path_ + "?" + *query_ : path_; }

}  // namespace vn
