/*
 * Picks the certificate roots from the variables or OpenSSL's defaults, keeps those that exist,
 * and can join the folders into one string again.
 */
#include "platform/environment.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vn::platform {

std::optional<std::string> read_environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

TrustRoots trust_roots(const EnvReader& env) {
    TrustRoots roots;
    auto file = env("SSL_CERT_FILE");
    auto dirs = env("SSL_CERT_DIR");
    roots.from_environment = file || dirs;
    // Either variable alone rules out both defaults: with just SSL_CERT_DIR set, file stays empty.
    if (!roots.from_environment) {
        file = X509_get_default_cert_file();
        dirs = X509_get_default_cert_dir();
    }
    std::error_code ec;
    if (file && std::filesystem::is_regular_file(*file, ec)) roots.file = *file;
    // A view into dirs, which must stay unchanged until the loop ends.
    std::string_view rest = dirs ? std::string_view(*dirs) : std::string_view();
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && std::filesystem::is_directory(dir, ec)) roots.dirs.push_back(std::move(dir));
        // "/a::/b" gives "/a", an empty piece that is skipped, then "/b"; without a further colon
        // the rest becomes empty and the loop ends.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return roots;
}

std::optional<std::string> joined_dirs(const TrustRoots& roots) {
    if (roots.dirs.empty()) return std::nullopt;
    std::string out;
    for (const auto& d : roots.dirs) {
        if (!out.empty()) out += ':';
        out += d;
    }
    return out;
}

}  // namespace vn::platform
