// The parts of the desktop backend that need no GTK: the scheme's address translation and the display test.
#include "platform/gtk_shell.h"

#include <cstdlib>


namespace vn::platform {

namespace {

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Splits "scheme://authority<rest>"; false when the URI has no authority.
bool split(const std::string& uri, std::string& scheme, std::string& authority, std::string& rest) {
    auto sep = uri.find("://");
    if (sep == std::string::npos || sep == 0) return false;
    scheme = uri.substr(0, sep);
    auto start = sep + 3;
    auto end = uri.find_first_of("/?#", start);
    authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    rest = end == std::string::npos ? std::string() : uri.substr(end);
    return true;
}

}  // namespace

std::string to_engine_uri(const std::vector<std::string>& schemes, const std::string& uri) {
    std::string scheme, authority, rest;
    if (!split(uri, scheme, authority, rest)) return uri;
    scheme = lower(scheme);
    if (scheme != "https" && scheme != "http") return uri;
    auto host = lower(authority);
    for (const auto& name : schemes)
        if (host == lower(name) + ".localhost") return lower(name) + "://localhost" + rest;
    return uri;
}

std::string from_engine_uri(const std::vector<std::string>& schemes, const std::string& uri) {
    std::string scheme, authority, rest;
    if (!split(uri, scheme, authority, rest) || lower(authority) != "localhost") return uri;
    scheme = lower(scheme);
    for (const auto& name : schemes)
        if (scheme == lower(name)) return "https://" + scheme + ".localhost" + rest;
    return uri;
}

std::string from_engine_origin(const std::vector<std::string>& schemes, const std::string& origin) {
    for (const auto& name : schemes)
        if (origin == lower(name) + "://localhost") return "https://" + lower(name) + ".localhost";
    return origin;
}

bool display_available() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace vn::platform
