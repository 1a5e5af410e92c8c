// The session cookies of one server, kept by name alone, and the reading of the server's "set-cookie"
// answers that update them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::gate {

// Cookie name to value, ordered by the bytes of the name. Domain, path, expiry and flags are not kept:
// the jar belongs to one server and is sent whole with every request to it.
using CookieJar = std::map<std::string, std::string>;

// What one "set-cookie" value asks for: a new value, or removal when `value` is none.
struct SetCookieChange {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const SetCookieChange&) const = default;
};

// None when the value names no cookie (no "=", or an empty name).
std::optional<SetCookieChange> parse_set_cookie(std::string_view set_cookie);

// The header value as text when every byte is visible ASCII (0x20 to 0x7E) or a tab; none otherwise.
std::optional<std::string> header_value_text(std::string_view value);

// True when the pair could have come from a Set-Cookie line that sets it: the same rules as for a
// received header (visible ASCII, a name, a non-empty value, nothing that splits or trims differently).
// Cookies read back from a saved session are held to it.
bool acceptable_cookie(std::string_view name, std::string_view value);

// The "Cookie" header text: "name=value" pairs in the jar's order, joined by "; ".
std::string cookie_header(const CookieJar& jar);

// Applies the change; true when the jar changed (a set always counts, a removal only when the name was
// there).
bool apply_cookie_change(CookieJar& jar, const SetCookieChange& change);

// Applies every usable "set-cookie" value in order (values that are not plain text or name no cookie
// are skipped); true when anything changed.
bool apply_set_cookies(CookieJar& jar, const std::vector<std::string>& set_cookie_values);

}  // namespace vn::gate
