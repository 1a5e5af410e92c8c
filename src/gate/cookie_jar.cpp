/*
 * Turns Set-Cookie lines into changes to a jar the caller holds, and writes that jar out as one
 * Cookie line. A received line must pass the plain-text check, is then parsed into a new value or
 * a removal, and only then touches the jar. The check of a ready-made pair uses the same parser,
 * so both follow one set of rules.
 */
#include "gate/cookie_jar.h"

#include <charconv>
#include <cstdint>

#include "common/ascii.h"

namespace vn::gate {

namespace {

// A whole decimal number within signed 64 bits, with an optional sign.
std::optional<std::int64_t> whole_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Stops a second sign: "+-5" leaves "-5" here, which from_chars alone would read as minus
    // five.
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Read with the sign so that the most negative value still fits.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Matches without regard to case or outer blanks. A Max-Age that is no whole number asks for
// nothing, and for Expires the time after the 1970 date does not matter.
bool asks_removal(std::string_view attribute) {
    std::string a = ascii_lowered(ascii_trim(attribute));
    if (a.starts_with("max-age=")) {
        auto n = whole_number(ascii_trim(std::string_view(a).substr(8)));
        return n && *n <= 0;
    }
    return a.starts_with("expires=thu, 01 jan 1970");
}

}  // namespace

// An empty value is a removal by itself; otherwise the attributes are read until one asks for it.
// "sid=abc; Path=/; Max-Age=0" passes over "Path=/" and ends as the removal of "sid".
std::optional<SetCookieChange> parse_set_cookie(std::string_view set_cookie) {
    size_t semi = set_cookie.find(';');
    std::string_view cookie = set_cookie.substr(0, semi);
    std::string_view attributes = semi == std::string_view::npos ? std::string_view() : set_cookie.substr(semi + 1);
    size_t eq = cookie.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = ascii_trim(cookie.substr(0, eq));
    std::string_view value = ascii_trim(cookie.substr(eq + 1));
    if (name.empty()) return std::nullopt;
    bool removal = value.empty();
    while (!removal && semi != std::string_view::npos) {
        semi = attributes.find(';');
        removal = asks_removal(attributes.substr(0, semi));
        if (semi != std::string_view::npos) attributes.remove_prefix(semi + 1);
    }
    if (removal) return SetCookieChange{std::string(name), std::nullopt};
    return SetCookieChange{std::string(name), std::string(value)};
}

std::optional<std::string> header_value_text(std::string_view value) {
    if (!http_visible_value(value)) return std::nullopt;
    return std::string(value);
}

// Builds the line and compares what the parser reads back: "a" with "1;b" comes back as "1", and
// "a=b" with "c" comes back named "a", so both are refused.
bool acceptable_cookie(std::string_view name, std::string_view value) {
    std::string line = std::string(name) + "=" + std::string(value);
    if (!header_value_text(line)) return false;
    auto change = parse_set_cookie(line);
    return change && change->value && change->name == name && *change->value == value;
}

std::string cookie_header(const CookieJar& jar) {
    // Sized once: every request of the gateway sends the line.
    std::size_t size = 0;
    // The 3 covers "=" and "; ", so the sum is 2 bytes more than needed, as the first pair has no
    // separator.
    for (const auto& [name, value] : jar) size += name.size() + value.size() + 3;
    std::string out;
    out.reserve(size);
    for (const auto& [name, value] : jar) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

bool apply_cookie_change(CookieJar& jar, const SetCookieChange& change) {
    if (!change.value) return jar.erase(change.name) > 0;
    jar.insert_or_assign(change.name, *change.value);
    return true;
}

bool apply_set_cookies(CookieJar& jar, const std::vector<std::string>& set_cookie_values) {
    bool changed = false;
    for (const auto& raw : set_cookie_values) {
        if (!header_value_text(raw)) continue;
        // The call stands left of `||` so that it still runs once `changed` is true; the other way
        // round, later cookies would be skipped.
        if (auto change = parse_set_cookie(raw)) changed = apply_cookie_change(jar, *change) || changed;
    }
    return changed;
}

}  // namespace vn::gate
