/*
 * Splits a mapping text into curl CONNECT_TO entries, dropping each unusable pair without an error
 * and keeping the rest.
 */
#include "gate/host_map.h"

#include <cstdlib>

#include "platform/environment.h"

namespace vn::gate {

namespace {

bool loopback_target(std::string_view host) {
    if (host == "[::1]") return true;
    // Judged on the text alone, without a lookup: 127.0.0.1.example has the prefix but fails on
    // its letters.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::vector<std::string> parse_host_map(std::string_view spec) {
    std::vector<std::string> out;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view entry = spec.substr(0, comma);
        // npos + 1 wraps to 0, so without the test the last entry would repeat forever.
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        auto eq = entry.find('=');
        // curl reads an empty host in an entry as any host, so nameless pairs go.
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string_view name = entry.substr(0, eq), target = entry.substr(eq + 1);
        // The last colon, as an IPv6 host has its own: "[::1]:8080" gives "[::1]" and "8080".
        auto colon = target.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string_view host = target.substr(0, colon), port = target.substr(colon + 1);
        if (!loopback_target(host) || !all_digits(port) || name.find_first_of(":[]/ ") != std::string_view::npos)
            continue;
        // Any port of the name goes to the target.
        out.push_back(std::string(name) + "::" + std::string(host) + ":" + std::string(port));
    }
    return out;
}

std::vector<std::string> probe_connect_to() {
#ifdef VARNELO_TEST_HOST_MAP
    // An unset variable falls through to the empty list.
    if (auto spec = platform::read_environment(kHostMapVariable)) return parse_host_map(*spec);
#endif
    return {};
}

}  // namespace vn::gate
