/*
 * Supplies the default desktop services of a Shell and decides whether a URI belongs to a custom
 * scheme by comparing its lower-cased scheme and host with the lower-cased name.
 */
#include "platform/shell.h"

#include "common/ascii.h"
#include "platform/file_revealer.h"
#include "platform/launcher.h"
#include "platform/notifier.h"

namespace vn::platform {

namespace {

// The scheme and host of a URI, lower-cased, without user info and port.
std::pair<std::string, std::string> scheme_and_host(const std::string& uri) {
    auto colon = uri.find("://");
    if (colon == std::string::npos) return {};
    std::string scheme = ascii_lowered(uri.substr(0, colon));
    auto rest = uri.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    // The last "@" ends the user info, so an earlier one inside it does no harm.
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    // Colons inside a bracketed IPv6 address are not port marks: "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority.front() == '[') {
        authority = authority.substr(0, authority.find(']') + 1);
    } else if (auto port = authority.find(':'); port != std::string::npos) {
        authority = authority.substr(0, port);
    }
    return {scheme, ascii_lowered(authority)};
}

}  // namespace

std::shared_ptr<Notifier> Shell::notifier() { return std::make_shared<DbusNotifier>(); }
std::shared_ptr<Launcher> Shell::launcher() { return std::make_shared<LinuxLauncher>(); }
std::shared_ptr<FileRevealer> Shell::file_revealer(std::shared_ptr<Launcher> launcher) {
    return std::make_shared<LinuxFileRevealer>(std::move(launcher));
}

bool uri_belongs_to_scheme(const std::string& scheme, const std::string& uri) {
    auto [s, host] = scheme_and_host(uri);
    if (s.empty()) return false;
    auto name = ascii_lowered(scheme);
    return s == name || ((s == "https" || s == "http") && host == name + ".localhost");
}

}  // namespace vn::platform
