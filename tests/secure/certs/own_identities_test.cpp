// Which own certificate signs for a sender, and whether an own OpenPGP key exists for an address.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/own_identities.h"
#include "secure/certs/pgp_key.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;

namespace {

OwnCert own(const std::string& file, bool retired = false) {
    OwnCert c;
    c.cert = fixture(file + ".der");
    c.retired = retired;
    return c;
}

TEST(OwnIdentities, SenderCertificateChoice) {
    const std::int64_t end = cert_summary(fixture("alice.der"))->valid_to;
    auto pick = [&](std::vector<OwnCert> certs, std::string_view address, std::int64_t now) -> std::optional<Bytes> {
        auto found = find_own_cert_for_sender(std::move(certs), address, now);
        if (!found) return std::nullopt;
        return found->cert;
    };
    const Bytes alice = fixture("alice.der"), noeku = fixture("noeku.der");
    EXPECT_EQ(pick({own("alice")}, "ALICE@example.org", end - 1), alice);
    EXPECT_EQ(pick({own("alice")}, "alice@example.org", end), std::nullopt);  // ends this very second
    EXPECT_EQ(pick({own("alice", true)}, "alice@example.org", 0), std::nullopt);  // retired
    EXPECT_EQ(pick({own("alice")}, "alice@subject.example", 0), std::nullopt);  // the SAN's address counts
    EXPECT_EQ(pick({own("tlsonly"), own("noeku")}, "nousage@example.org", 0), noeku);
    OwnCert broken;
    broken.cert = {1, 2};
    EXPECT_EQ(pick({broken, own("alice")}, "alice@example.org", 0), alice);
    // Equal ends: the later one in the walk wins.
    OwnCert first = own("alice"), second = own("alice");
    first.key = {1};
    second.key = {2};
    auto chosen = find_own_cert_for_sender({first, second}, "alice@example.org", 0);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->key, Bytes{2});
}

// Mail is protected only with the certificate's own RSA key of at most 4096 bits.
TEST(OwnIdentities, OnlyTheCertificatesRsaKeyProtects) {
    TempDir dir;
    auto p8 = [&](const std::string& name) {
        auto out = dir / (name + ".p8");
        auto r = run_process({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", (fixtures() / (name + ".key")).string(),
                              "-outform", "DER", "-out", out.string()});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return to_bytes(read_file(out));
    };
    struct Case {
        const char* cert;
        const char* key;  // empty: none
        bool protects;
    };
    const Case cases[] = {
        {"root", "root", true},           {"rsa4096", "rsa4096", true}, {"alice", "alice", false},  // P-256
        {"root", "rsa4096", false},       {"root", "", false},          {"rsa8192ca", "rsa8192ca", false},
    };
    for (const auto& c : cases) {
        OwnCert o;
        o.cert = fixture(std::string(c.cert) + ".der");
        if (*c.key) o.key = p8(c.key);
        EXPECT_EQ(can_protect_with(o), c.protects) << c.cert << " " << c.key;
    }
    OwnCert rsa, ec;
    rsa.cert = fixture("root.der");
    rsa.key = p8("root");
    ec.cert = fixture("alice.der");
    ec.key = p8("alice");
    auto kept = protecting_identities({ec, rsa, ec});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].cert, rsa.cert);
}

TEST(OwnIdentities, OwnPgpKeyNeedsSecretMatchingAddressAndWorkingPassword) {
    const std::int64_t kNow = 1893456000;
    auto bob = read_pgp_key(fixture_text("bob.sec.asc"), "pgp-Secret")->key;
    auto pub = read_pgp_key(fixture_text("bob.pub.asc"), "")->key;
    EXPECT_TRUE(has_own_pgp_key_for({bob}, "BOB@example.org", kNow));
    EXPECT_FALSE(has_own_pgp_key_for({bob}, "carol@example.org", kNow));
    EXPECT_FALSE(has_own_pgp_key_for({pub}, "bob@example.org", kNow));
    bob.password = "changed";
    EXPECT_FALSE(has_own_pgp_key_for({bob}, "bob@example.org", kNow));
}

// Only a key that can sign now is the sender's own: not one whose only signing subkey expired, nor one
// without any signing key (made by sq), though either reads and unlocks.
TEST(OwnIdentities, OwnPgpKeyMustBeAbleToSignNow) {
    const std::int64_t now = 1893456000;  // 2030
    struct Case {
        const char* file;
        const char* address;
        bool own;
    };
    for (const Case& c : {Case{"bob.sec.asc", "bob@example.org", true}, Case{"carol.sec.asc", "carol@example.org", true},
                          Case{"olaf.sec.asc", "olaf@example.org", false}, Case{"nina.sec.asc", "nina@example.org", false}}) {
        auto key = read_pgp_key(fixture_text(c.file), c.file == std::string("bob.sec.asc") ? "pgp-Secret" : "");
        ASSERT_TRUE(key) << c.file;
        EXPECT_EQ(can_sign_with(key->key, now), c.own) << c.file;
        EXPECT_EQ(has_own_pgp_key_for({key->key}, c.address, now), c.own) << c.file;
    }
    // Before the subkey expired, it signed.
    auto olaf = read_pgp_key(fixture_text("olaf.sec.asc"), "");
    ASSERT_TRUE(olaf);
    EXPECT_TRUE(can_sign_with(olaf->key, 1577836800 + 3600));  // 2020-01-01, an hour after it was made
}

}  // namespace
