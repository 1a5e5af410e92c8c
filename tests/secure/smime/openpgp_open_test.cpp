// Opening PGP/MIME messages made by the gpg command line through the stored keys.
#include <gtest/gtest.h>

#include "secure/open/openpgp_open.h"
#include "secure/open/secure_open.h"
#include "smime_fixtures.h"

namespace vn::secure {
namespace {

StoredKey pgp_stored(const std::string& file, const std::string& password, bool secret) {
    StoredKey k;
    k.armored = test::read_file(test::smime_fixtures() / file);
    k.password = password;
    k.secret = secret;
    return k;
}

// Pia's key, quinn's key under a wrong password, then quinn's key as it should be.
std::vector<StoredKey> pgp_ring() {
    return {pgp_stored("pia.sec.asc", "pw-pia", true), pgp_stored("quinn.sec.asc", "nope", true),
            pgp_stored("quinn.sec.asc", "pw-quinn", true)};
}

TEST(OpenPgpOpen, VerdictFlagsPerMessage) {
    struct Case {
        const char* file;
        std::vector<const char*> true_flags;
        const char* signer;
        const char* text = "Hallo PGP\r\n";
    };
    const std::vector<Case> cases = {
        {"pgp_signed_pia.eml", {"signed", "signatureValid"}, "pia@example.org"},
        {"pgp_signed_lf.eml", {"signed", "signatureValid"}, "pia@example.org", "Hallo PGP\n"},
        {"pgp_unclosed.eml", {"signed", "signatureValid"}, "pia@example.org"},
        {"pgp_signed_rex.eml", {"signed", "signatureUnknown"}, nullptr},
        {"pgp_notarmor.eml", {"signed", "signatureUnknown"}, nullptr, "x"},
        {"pgp_altered.eml", {"signed", "signatureBroken"}, nullptr, "Hallo PGX\r\n"},  // still shown
        {"pgp_enc_quinn.eml", {"encrypted"}, nullptr},  // the wrong password is passed over
        {"pgp_uncompressed.eml", {"encrypted"}, nullptr},
        {"pgp_signenc.eml", {"encrypted", "signed", "signatureValid"}, "pia@example.org"},
        // The boundary "B" also stands inside "-----BEGIN PGP ...": only a delimiter that opens a line counts.
        {"pgp_boundary_b.eml", {"encrypted"}, nullptr},
        {"pgp_signed_b.eml", {"signed", "signatureValid"}, "pia@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto st = open_secure_message(test::smime_fixture(c.file), {}, pgp_ring(), {});
        ASSERT_TRUE(st.has_value()) << st.error().text();
        json r = secure_open_result_json(*st, std::string("pia@example.org"));
        for (const char* f : {"encrypted", "signatureBroken", "signatureDistrusted", "signatureRevoked",
                              "signatureUnknown", "signatureUntrusted", "signatureValid", "signed", "signerMismatch"}) {
            bool want = std::ranges::any_of(c.true_flags, [&](const char* t) { return std::string_view(f) == t; });
            EXPECT_EQ(r.at(f).get<bool>(), want) << f;
        }
        EXPECT_EQ(r.at("signerEmail"), c.signer ? json(c.signer) : json(nullptr));
        EXPECT_EQ(r.at("text"), c.text);
    }
}

TEST(OpenPgpOpen, NoKeyAndNoIntegrityProtection) {
    auto rex = open_secure_message(test::smime_fixture("pgp_enc_rex.eml"), {}, pgp_ring(), {});
    EXPECT_EQ(rex.error().code, "no_key");
    std::vector<StoredKey> public_only = {pgp_stored("pia.pub.asc", "", false), pgp_stored("quinn.pub.asc", "", false)};
    EXPECT_EQ(open_secure_message(test::smime_fixture("pgp_enc_quinn.eml"), {}, public_only, {}).error().code, "no_key");
    // Encrypted without an MDC: the key fits, but unprotected plaintext is never handed out.
    auto nomdc = open_secure_message(test::smime_fixture("pgp_nomdc.eml"), {}, pgp_ring(), {});
    ASSERT_FALSE(nomdc.has_value());
    EXPECT_EQ(nomdc.error().code, "no_key");
    // A second part without an empty line cannot be read.
    Bytes bad = to_bytes("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"b\"\r\n\r\n"
                         "--b\r\nVersion: 1\r\n--b\r\nno blank line\r\n--b--\r\n");
    EXPECT_EQ(open_secure_message(bad, {}, pgp_ring(), {}).error().code, "unreadable");
}

// Content that decrypts, or needs no key, and still cannot be read is "unreadable", not "no_key".
TEST(OpenPgpOpen, UnreadableOnceNoKeyIsToBlame) {
    std::vector<StoredKey> public_only = {pgp_stored("pia.pub.asc", "", false)};
    const std::vector<std::pair<const char*, std::vector<StoredKey>>> cases = {
        {"pgp_nested.eml", pgp_ring()},  // quinn's key opens 200 compressed packets, one inside the other
        {"pgp_unencrypted.eml", pgp_ring()},
        {"pgp_unencrypted.eml", public_only},
        {"pgp_signonly.eml", pgp_ring()},
    };
    for (const auto& [file, keys] : cases) {
        auto st = open_secure_message(test::smime_fixture(file), {}, keys, {});
        ASSERT_FALSE(st.has_value()) << file;
        EXPECT_EQ(st.error().code, "unreadable") << file << " with " << keys.size() << " keys";
    }
}

TEST(OpenPgpOpen, CuttingParts) {
    struct Case {
        const char* body;
        std::vector<std::string> parts;
    };
    const std::vector<Case> cases = {
        {"pre\r\n--b\r\nA\r\n--b\r\nB\r\n--b--\r\nepilogue", {"A", "B"}},
        {"--b\nA\n\n--b\nB\n--b--\n", {"A\n", "B"}},  // LF only: one LF is the delimiter's
        {"--b\r\nA\r\n--b\r\nB runs on", {"A", "B runs on"}},  // no closing delimiter
        {"--b--\r\n--b\r\nA\r\n", {}},
        {"x--b\r\n--b\r\nA --b\r\n-----b\r\n--b\r\nB\r\n--b--", {"A --b\r\n-----b", "B"}},  // only at a line start
        {"no delimiter", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& p : cut_multipart_parts(to_bytes(c.body), "b")) got.push_back(to_string(p));
        EXPECT_EQ(got, c.parts) << c.body;
    }
}

}  // namespace
}  // namespace vn::secure
