// The process environment as the program reads it: its variables, through one reader that tests replace,
// and the roots of trust that every TLS connection and certificate check starts from.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vn::platform {

using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// getenv, with an empty value counted as unset.
std::optional<std::string> read_environment(const char* name);

// One rule for the HTTP client, the IMAP and SMTP connector, the chain check and the web engine:
// SSL_CERT_FILE (a file) and SSL_CERT_DIR (a colon-separated list of folders), when either is set, are the
// roots and replace the system's; else the system's roots are OpenSSL's default file and folder. Paths
// that do not exist are left out.
struct TrustRoots {
    std::optional<std::string> file;
    std::vector<std::string> dirs;
    bool from_environment = false;  // SSL_CERT_FILE or SSL_CERT_DIR chose them
};
TrustRoots trust_roots(const EnvReader& env = read_environment);
// The folders joined by ':', as OpenSSL's lookup and curl's CAPATH take them; none when there is none.
std::optional<std::string> joined_dirs(const TrustRoots& roots);

}  // namespace vn::platform
