// The opening tests' messages and certificates, made by make_fixtures.sh once for the build, and
// the system chain engine over the fixtures' root and distrust list.
#pragma once
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "secure/certs/cert_records.h"
#include "secure/certs/chain.h"
#include "testkit.h"

namespace vn::test {

inline const std::filesystem::path& smime_fixtures() {
    static TempDir dir;
    static bool made = [] {
        auto r = make_fixtures_once(source_dir() / "secure" / "smime" / "make_fixtures.sh", dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return true;
    }();
    (void)made;
    return dir.path();
}
inline Bytes smime_fixture(const std::string& name) { return to_bytes(read_file(smime_fixtures() / name)); }

inline void use_fixture_chain_engine() {
    secure::OsChainChecker::Options o;
    secure::SystemTrust trust{(smime_fixtures() / "sysroot.pem").string(), std::nullopt,
                              smime_fixtures() / "distrusted"};
    o.worker = [trust](const Bytes& c, const std::vector<Bytes>& i, std::int64_t t) {
        return secure::system_chain_verdict(c, i, t, trust);
    };
    secure::set_process_chain_checker(std::make_shared<secure::OsChainChecker>(std::move(o)));
}

// The own identity "alice", retired: retired identities still open what was sent to them.
inline secure::OwnCert alice_own_cert() {
    secure::OwnCert c;
    c.cert = smime_fixture("alice.der");
    c.key = smime_fixture("alice.p8");
    c.retired = true;
    return c;
}

}  // namespace vn::test
