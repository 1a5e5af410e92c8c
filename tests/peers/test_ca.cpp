/*
 * Makes keys and certificates by running the openssl command: one self-signed root per TestCa, and
 * server certificates signed by it. Failure travels as empty paths: a root that could not be made
 * leaves cert_ empty, and issue() then returns a ServerCert whose ok() is false.
 */
#include "peers/test_ca.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "testkit.h"

namespace vn::test {

namespace {
bool openssl(const std::vector<std::string>& argv) { return run_process(argv).exit_code == 0; }
}  // namespace

TestCa::TestCa(const std::string& name) {
    cert_ = dir_.path() / "ca.pem";
    key_ = dir_.path() / "ca.key";
    if (!openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=" + name, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}))
        cert_.clear();
}

const TestCa& TestCa::trusted() {
    static const TestCa ca("Bridge Test Root");
    // Runs once, on the first call; clearing SSL_CERT_DIR leaves this root as the only one the
    // environment names.
    static const bool trusted = [] {
        ::setenv("SSL_CERT_FILE", ca.cert_.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        return true;
    }();
    (void)trusted;
    return ca;
}

const TestCa& TestCa::unknown() {
    static const TestCa ca("Unknown Root");
    return ca;
}

ServerCert TestCa::issue(const std::filesystem::path& dir, const std::string& san) const {
    // Shared by both CAs, so certificates issued into one folder keep separate files: the second
    // gets srv2.key, srv2.csr, srv2.pem and srv2.ext.
    static std::atomic<int> serial{0};
    auto n = std::to_string(++serial);
    auto key = dir / ("srv" + n + ".key"), csr = dir / ("srv" + n + ".csr"), cert = dir / ("srv" + n + ".pem"),
         ext = dir / ("srv" + n + ".ext");
    // The address goes in here because the request itself carries only a fixed common name.
    write_file(ext, "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
    if (cert_.empty() ||
        !openssl({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  key.string(), "-out", csr.string(), "-subj", "/CN=test server"}) ||
        !openssl({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(),
                  "-set_serial", std::to_string(::getpid()) + n, "-out", cert.string(), "-days", "2", "-extfile",
                  ext.string()}))
        return {};
    return {cert, key};
}

std::string own_loopback_address() {
    auto pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(100 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
           std::to_string(pid & 255);
}

}  // namespace vn::test
