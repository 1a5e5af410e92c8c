// Certificates for the bridge's peers: one private CA per test process, made with the openssl command
// line and trusted through SSL_CERT_FILE (set before the first TLS handshake), and server certificates
// it issues for loopback addresses. A second CA stands for an issuer the program does not know.
#pragma once
#include <filesystem>
#include <string>

#include "testkit.h"

namespace vn::test {

struct ServerCert {
    std::filesystem::path cert, key;
    bool ok() const { return !cert.empty(); }
};

class TestCa {
public:
    // The trusted CA of this process (SSL_CERT_FILE names it from the first call on).
    static const TestCa& trusted();
    // A CA nobody trusts.
    static const TestCa& unknown();

    // A server certificate for `san` ("IP:127.0.0.5", "DNS:localhost" ...), written below `dir`.
    ServerCert issue(const std::filesystem::path& dir, const std::string& san) const;
    const std::filesystem::path& cert() const { return cert_; }

private:
    explicit TestCa(const std::string& name);
    TempDir dir_;
    std::filesystem::path cert_, key_;
};

// A loopback address of this test process alone (127.x.y.z from the process id), so that fixed ports
// (993, 143, 465, 587) never collide with tests that run at the same time.
std::string own_loopback_address();

}  // namespace vn::test
