// The parts of the desktop backend that need no GTK: the scheme's address translation, the display test
// and the loading of the module that holds the rest.
#include "platform/gtk_shell.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/ascii.h"

namespace vn::platform {

namespace {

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
    scheme = ascii_lowered(scheme);
    if (scheme != "https" && scheme != "http") return uri;
    auto host = ascii_lowered(authority);
    for (const auto& name : schemes)
        if (host == ascii_lowered(name) + ".localhost") return ascii_lowered(name) + "://localhost" + rest;
    return uri;
}

std::string from_engine_uri(const std::vector<std::string>& schemes, const std::string& uri) {
    std::string scheme, authority, rest;
    if (!split(uri, scheme, authority, rest) || ascii_lowered(authority) != "localhost") return uri;
    scheme = ascii_lowered(scheme);
    for (const auto& name : schemes)
        if (scheme == ascii_lowered(name)) return "https://" + scheme + ".localhost" + rest;
    return uri;
}

std::string from_engine_origin(const std::vector<std::string>& schemes, const std::string& origin) {
    for (const auto& name : schemes)
        if (origin == ascii_lowered(name) + "://localhost") return "https://" + ascii_lowered(name) + ".localhost";
    return origin;
}

std::vector<std::filesystem::path> environment_trust_roots(const EnvReader& env) {
    // The engine keeps the system's roots unless the environment chose others.
    std::vector<std::filesystem::path> roots;
    const TrustRoots chosen = trust_roots(env);
    if (!chosen.from_environment) return roots;
    if (chosen.file) roots.emplace_back(*chosen.file);
    for (const auto& dir : chosen.dirs) roots.emplace_back(dir);
    return roots;
}

bool display_available() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

Result<ShellPtr> load_gtk_shell(GtkShellOptions options) {
    static std::mutex mutex;
    static GtkShellEntry entry = nullptr;
    std::lock_guard lock(mutex);
    if (!entry) {
        // Beside the binary itself (a build, a self-contained install), else in the installed program's module
        // folder; never through the library search path.
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return fail_coded(ErrorKind::io, "shell", "Programmdatei nicht gefunden: " + ec.message());
        auto module = self.parent_path() / VARNELO_GTK_MODULE;
        if (!std::filesystem::exists(module, ec))
            module = (self.parent_path() / VARNELO_GTK_MODULE_FROM_BIN / VARNELO_GTK_MODULE).lexically_normal();
        // RTLD_NOW: a module that does not fit this program fails here, not at its first call.
        void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return fail_coded(ErrorKind::io, "shell", std::string("Desktop-Schale nicht ladbar: ") + dlerror());
        entry = reinterpret_cast<GtkShellEntry>(dlsym(handle, kGtkShellEntry));
        if (!entry) {
            dlclose(handle);
            return fail_coded(ErrorKind::io, "shell", "Desktop-Schale ohne Einstieg: " + module.string());
        }
    }
    return entry(std::move(options));
}

}  // namespace vn::platform
