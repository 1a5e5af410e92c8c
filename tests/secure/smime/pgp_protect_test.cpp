// PGP/MIME protection of outgoing entities, every result checked by the gpg command line (verify,
// decrypt, list-packets) in a key ring the test makes, and opened again by our own reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <tuple>

#include "common/ascii.h"
#include "platform/clock.h"
#include "secure/certs/pgp_public.h"
#include "secure/composer/submission.h"
#include "secure/open/openpgp_open.h"
#include "secure/open/secure_open.h"
#include "secure/protect/pgp_protect.h"
#include "testkit.h"

namespace vn::secure {
namespace {

constexpr std::int64_t kPgppTwoDays = 2 * 24 * 3600;
const std::string kPgppEntity =
    "Content-Type: text/plain; charset=utf-8\r\n\r\nZeile mit Leerzeichen am Ende   \r\nFrom here on\r\n";

class PgpProtect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = std::make_unique<test::TempDir>();
        auto made = test::make_fixtures_once(test::source_dir() / "secure" / "smime" / "make_pgp_protect_keys.sh", gnupg());
        ASSERT_EQ(made.exit_code, 0) << made.out;
    }
    static void TearDownTestSuite() {
        test::run_process({"env", "GNUPGHOME=" + gnupg(), "gpgconf", "--kill", "gpg-agent"});
        home_.reset();
    }

    static std::string gnupg() { return (home_->path() / "gnupg").string(); }
    static std::string file(const std::string& name) { return test::read_file(home_->path() / "gnupg" / name); }
    // The key ids of a key: the primary's first, then its subkeys' in order.
    static std::vector<std::string> ids(const std::string& who) {
        std::vector<std::string> out;
        std::istringstream in(file(who + ".ids"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static StoredKey secret(const std::string& who = "sam", const std::string& password = "pw-sam") {
        StoredKey k;
        k.armored = file(who + ".sec.asc");
        k.password = password;
        k.secret = true;
        return k;
    }
    static PgpPublicKey pub(const std::string& who) {
        StoredKey k;
        k.armored = file(who + ".pub.asc");
        auto p = public_key_from_stored(k);
        EXPECT_TRUE(p.has_value()) << who;
        return p.value_or(PgpPublicKey{});
    }
    // gpg with the test's key ring, its status lines on stdout (merged with its messages).
    static test::ProcessResult gpg(std::vector<std::string> args) {
        std::vector<std::string> argv = {"gpg", "--homedir", gnupg(), "--batch", "--pinentry-mode", "loopback",
                                         "--passphrase", "pw-sam", "--status-fd", "1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_process(argv);
    }
    static std::string write_temp(const std::string& name, const std::string& content) {
        auto p = home_->path() / name;
        test::write_file(p, content);
        return p.string();
    }

    static inline std::unique_ptr<test::TempDir> home_;
};

std::string pgpp_boundary(const std::string& entity) {
    const std::string key = "boundary=\"";
    auto at = entity.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return entity.substr(at, entity.find('"', at) - at);
}

// The armor block from its BEGIN line to the end of its END line.
std::string pgpp_armor(const std::string& text) {
    auto begin = text.find("-----BEGIN PGP ");
    auto end = text.find("-----END PGP ", begin);
    if (begin == std::string::npos || end == std::string::npos) return {};
    end = text.find('\n', end);
    return text.substr(begin, end + 1 - begin);
}

// Armor as it must stand in a message: CR LF after every line, base64 in lines of 64 characters.
void pgpp_expect_crlf_armor(const std::string& armor, const std::string& block) {
    EXPECT_TRUE(armor.starts_with("-----BEGIN " + block + "-----\r\n\r\n")) << armor;
    EXPECT_TRUE(armor.ends_with("-----END " + block + "-----\r\n")) << armor;
    std::istringstream in(armor);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(line.ends_with('\r')) << "bare LF after: " << line;
        lines.push_back(line.substr(0, line.size() - 1));
    }
    ASSERT_GE(lines.size(), 5u);
    const std::size_t crc = lines.size() - 2;  // "=" and four characters, before the END line
    EXPECT_EQ(lines[crc].size(), 5u);
    EXPECT_EQ(lines[crc][0], '=');
    for (std::size_t i = 2; i + 1 < crc; ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[crc - 1].size(), 64u);
}

// The status lines of one kind, each without its prefix.
std::vector<std::string> pgpp_status(const std::string& out, const std::string& keyword) {
    std::vector<std::string> found;
    std::istringstream in(out);
    const std::string prefix = "[GNUPG:] " + keyword;
    for (std::string line; std::getline(in, line);)
        if (line == prefix || line.starts_with(prefix + " "))
            found.push_back(line.substr(std::min(line.size(), prefix.size() + 1)));
    return found;
}

// VALIDSIG: fingerprint, date, time stamp, expiry, version, reserved, key algorithm, hash algorithm,
// signature class, primary fingerprint.
std::vector<std::string> pgpp_validsig(const std::string& out) {
    std::vector<std::string> f;
    auto valid = pgpp_status(out, "VALIDSIG");
    if (valid.size() != 1) return f;
    std::istringstream fields(valid[0]);
    for (std::string w; fields >> w;) f.push_back(w);
    return f;
}

std::string pgpp_join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

TEST_F(PgpProtect, SignedEntityVerifiesWithGpg) {
    auto first = pgp_sign_message(as_bytes(kPgppEntity), secret());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    const std::string s = to_string(*first);
    const std::string b = pgpp_boundary(s);
    ASSERT_EQ(b.size(), 36u);
    EXPECT_TRUE(b.starts_with("vnp-"));
    const std::string armor = pgpp_armor(s);
    pgpp_expect_crlf_armor(armor, "PGP SIGNATURE");
    EXPECT_EQ(s, "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
                 "boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + kPgppEntity + "\r\n--" + b +
                     "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
                     "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n" + armor + "\r\n--" + b +
                     "--\r\n");

    // gpg over the first part exactly as it stands between the delimiters.
    const std::string part_start = "--" + b + "\r\n";
    const auto from = s.find(part_start) + part_start.size();
    const std::string first_part = s.substr(from, s.find("\r\n--" + b + "\r\n", from) - from);
    ASSERT_EQ(first_part, kPgppEntity);
    auto verify = gpg({"--verify", write_temp("sig.asc", armor), write_temp("part.txt", first_part)});
    // By the primary, version 4, SHA-256, binary document.
    const auto f = pgpp_validsig(verify.out);
    ASSERT_EQ(f.size(), 10u) << verify.out;
    EXPECT_EQ(ascii_lowered(f[0]), pub("sam").fingerprint);
    EXPECT_EQ(f[4], "4");
    EXPECT_EQ(f[7], "8");
    EXPECT_EQ(f[8], "00");
    auto packets = gpg({"--list-packets", write_temp("sig.asc", armor)});
    EXPECT_NE(packets.out.find("keyid " + ids("sam")[0]), std::string::npos) << packets.out;
    EXPECT_NE(packets.out.find("sigclass 0x00"), std::string::npos) << packets.out;

    // After the caller's reassembly our own reader takes the CR LF armor.
    Bytes message = prepend_mime_version(as_bytes("From: sam@example.org\r\nSubject: s\r\n"), std::nullopt, *first);
    auto opened = open_secure_message(message, {}, {secret()}, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(opened->signature_ok && opened->trusted);
    EXPECT_EQ(opened->signer_email, "sam@example.org");
    EXPECT_EQ(to_string(opened->content), kPgppEntity);

    // Each message its own boundary.
    auto second = pgp_sign_message(as_bytes(kPgppEntity), secret());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(pgpp_boundary(to_string(*second)), b);
    verify = gpg({"--verify", write_temp("sig2.asc", pgpp_armor(to_string(*second))),
                  write_temp("part.txt", kPgppEntity)});
    EXPECT_EQ(pgpp_status(verify.out, "VALIDSIG").size(), 1u) << verify.out;
}

// A P-384 key makes RNP take SHA-384 in place of SHA-256: micalg follows what the signature holds.
TEST_F(PgpProtect, MicalgNamesTheSignaturesHash) {
    const std::vector<std::tuple<const char*, const char*, const char*, const char*>> cases = {
        {"sam", "pw-sam", "pgp-sha256", "8"},
        {"nia", "", "pgp-sha384", "9"},
    };
    for (const auto& [who, password, micalg, hash] : cases) {
        SCOPED_TRACE(who);
        auto r = pgp_sign_message(as_bytes(kPgppEntity), secret(who, password));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        const std::string s = to_string(*r);
        EXPECT_TRUE(s.starts_with("Content-Type: multipart/signed; micalg=" + std::string(micalg) + "; ")) << s;
        auto verify = gpg({"--verify", write_temp("micalg.asc", pgpp_armor(s)), write_temp("micalg.txt", kPgppEntity)});
        const auto f = pgpp_validsig(verify.out);
        ASSERT_EQ(f.size(), 10u) << verify.out;
        EXPECT_EQ(f[7], hash);
    }
}

TEST_F(PgpProtect, SignAndEncryptDecryptsWithGpgAndOpens) {
    auto signed_entity = pgp_sign_message(as_bytes(kPgppEntity), secret());
    ASSERT_TRUE(signed_entity.has_value()) << signed_entity.error().text();
    const auto now = platform::unix_now(platform::SystemClock());
    auto enc = pgp_encrypt_message(*signed_entity, {pub("ria"), pub("sam")}, now);
    ASSERT_TRUE(enc.has_value()) << enc.error().text();
    const std::string e = to_string(*enc);
    const std::string b = pgpp_boundary(e);
    const std::string armor = pgpp_armor(e);
    pgpp_expect_crlf_armor(armor, "PGP MESSAGE");
    EXPECT_EQ(e, "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" + b +
                     "\"\r\n\r\n--" + b + "\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--" +
                     b + "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" + armor +
                     "\r\n--" + b + "--\r\n");
    EXPECT_NE(b, pgpp_boundary(to_string(*signed_entity)));

    const auto asc = write_temp("msg.asc", armor);
    const auto out = (home_->path() / "plain.out").string();
    std::filesystem::remove(out);
    auto dec = gpg({"--show-session-key", "-o", out, "--decrypt", asc});
    // One session key packet per recipient in order, each to the subkey chosen for it (ria's revoked
    // one passed over); AES-256 (9) with MDC (2), no AEAD.
    EXPECT_EQ(pgpp_join(pgpp_status(dec.out, "ENC_TO")), ids("ria")[2] + " 18 0 " + ids("sam")[2] + " 18 0")
        << dec.out;
    EXPECT_EQ(pgpp_join(pgpp_status(dec.out, "DECRYPTION_INFO")), "2 9 0") << dec.out;
    EXPECT_EQ(pgpp_status(dec.out, "DECRYPTION_OKAY").size(), 1u) << dec.out;
    EXPECT_TRUE(pgpp_join(pgpp_status(dec.out, "SESSION_KEY")).starts_with("9:")) << dec.out;
    EXPECT_EQ(test::read_file(out), to_string(*signed_entity));

    auto packets = gpg({"--list-packets", asc});
    const std::string& p = packets.out;
    EXPECT_NE(p.find(":pubkey enc packet: version 3, algo 18, keyid " + ids("ria")[2]), std::string::npos) << p;
    EXPECT_NE(p.find(":pubkey enc packet: version 3, algo 18, keyid " + ids("sam")[2]), std::string::npos) << p;
    EXPECT_NE(p.find(":encrypted data packet:"), std::string::npos) << p;
    EXPECT_NE(p.find("mdc_method: 2"), std::string::npos) << p;
    EXPECT_NE(p.find(":literal data packet:\n\tmode b (62), created 0, name=\"\","), std::string::npos) << p;
    EXPECT_EQ(p.find(":compressed packet:"), std::string::npos) << p;
    EXPECT_EQ(p.find("aead"), std::string::npos) << p;

    // The inner signature, too, checks out with gpg over the first part of what came out.
    const std::string inner = test::read_file(out);
    const std::string ib = pgpp_boundary(inner);
    const auto from = inner.find("--" + ib + "\r\n") + ib.size() + 4;
    auto verify = gpg({"--verify", write_temp("inner.asc", pgpp_armor(inner)),
                       write_temp("inner.txt", inner.substr(from, inner.find("\r\n--" + ib, from) - from))});
    EXPECT_EQ(pgpp_status(verify.out, "VALIDSIG").size(), 1u) << verify.out;

    // Our reader takes the message as written (CR LF armor), with every line end LF, and with LF header
    // lines around CR LF armor.
    Bytes message = prepend_mime_version(as_bytes("From: sam@example.org\r\nSubject: s\r\n"), std::nullopt, *enc);
    const std::string m = to_string(message);
    auto lf = [](std::string t) {
        std::string o;
        for (char c : t)
            if (c != '\r') o += c;
        return o;
    };
    const auto a = m.find(armor);
    const std::vector<std::pair<const char*, std::string>> variants = {
        {"as written", m},
        {"LF only", lf(m)},
        {"LF around CR LF armor", lf(m.substr(0, a)) + armor + lf(m.substr(a + armor.size()))},
    };
    for (const auto& [name, text] : variants) {
        SCOPED_TRACE(name);
        auto opened = open_secure_message(as_bytes(text), {}, {secret()}, {});
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        EXPECT_TRUE(opened->encrypted);
        EXPECT_TRUE(opened->signature_ok && opened->trusted);
        EXPECT_EQ(opened->signer_email, "sam@example.org");
        EXPECT_EQ(to_string(opened->content), kPgppEntity);
    }
}

TEST_F(PgpProtect, EncryptionSubkeyChoice) {
    const auto now = platform::unix_now(platform::SystemClock());
    struct Case {
        const char* name;
        std::vector<const char*> keys;
        std::int64_t at;
        std::vector<std::string> want;  // the key ids the session key packets name; empty: refused
    };
    const std::vector<Case> cases = {
        {"signing subkey first, encryption subkey second", {"sam"}, now, {ids("sam")[2]}},
        {"revoked subkey passed over", {"ria"}, now, {ids("ria")[2]}},
        {"revoked and expired passed over", {"ria"}, now + kPgppTwoDays, {ids("ria")[3]}},
        {"expiring subkey still valid", {"tia"}, now, {ids("tia")[2]}},
        {"only revoked and expired subkeys", {"tia"}, now + kPgppTwoDays, {}},
        {"primary key only, though it could encrypt", {"pat"}, now, {}},
        {"one recipient without a subkey fails all", {"sam", "pat"}, now, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PgpPublicKey> recipients;
        for (const char* k : c.keys) recipients.push_back(pub(k));
        if (c.keys.size() == 1) {
            EXPECT_EQ(can_encrypt_to(recipients[0], c.at), !c.want.empty());
        }
        auto enc = pgp_encrypt_message(as_bytes(kPgppEntity), recipients, c.at);
        if (c.want.empty()) {
            ASSERT_FALSE(enc.has_value());
            EXPECT_EQ(enc.error().message, "Schluessel kann nicht verschluesseln");
            continue;
        }
        ASSERT_TRUE(enc.has_value()) << enc.error().text();
        const auto asc = write_temp("choice.asc", pgpp_armor(to_string(*enc)));
        const auto out = (home_->path() / "choice.out").string();
        std::filesystem::remove(out);
        auto dec = gpg({"-o", out, "--decrypt", asc});
        std::vector<std::string> named;
        for (const auto& line : pgpp_status(dec.out, "ENC_TO")) named.push_back(line.substr(0, line.find(' ')));
        EXPECT_EQ(named, c.want) << dec.out;
        EXPECT_EQ(test::read_file(out), kPgppEntity);
    }
}

// A primary that may sign signs itself; one that only certifies (gpg's "cert" primary, sq's default)
// signs through its newest valid signing subkey, as gpg and sq sign; none valid: no suitable key.
TEST_F(PgpProtect, APrimaryThatOnlyCertifiesSignsWithItsSigningSubkey) {
    struct Case {
        const char* who;
        const char* password;
        int signer;  // index into the key's ids; -1: no signature; -2: a subkey
    };
    const Case cases[] = {
        {"sam", "pw-sam", 0},    // its RSA signing subkey stays unused
        {"cora", "pw-cora", 2},  // the newer of two signing subkeys
        {"ula", "", -2},         // made by sq: its one signing subkey (gpg lists its subkeys in another order)
        {"olga", "", -1},        // its one signing subkey expired
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        auto r = pgp_sign_message(as_bytes(kPgppEntity), secret(c.who, c.password));
        if (c.signer == -1) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, "No suitable key");
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text();
        const std::string armor = pgpp_armor(to_string(*r));
        const std::string sig = write_temp("sub.sig.asc", armor), part = write_temp("sub.part.txt", kPgppEntity);
        const auto f = pgpp_validsig(gpg({"--verify", sig, part}).out);
        ASSERT_EQ(f.size(), 10u);
        if (c.signer >= 0) EXPECT_EQ(f[0].substr(24), ids(c.who)[std::size_t(c.signer)]);
        else EXPECT_NE(ascii_lowered(f[0]), pub(c.who).fingerprint);
        EXPECT_EQ(ascii_lowered(f[9]), pub(c.who).fingerprint);
        if (std::string_view(c.who) == "ula") {
            auto sq = test::run_process({"sq", "verify", "--signer-cert", write_temp("ula.cert", file("ula.pub.asc")),
                                         "--detached", sig, part});
            EXPECT_EQ(sq.exit_code, 0) << sq.out;
        }
    }
}

TEST_F(PgpProtect, SigningFailuresGiveLibraryTexts) {
    StoredKey public_only;
    public_only.armored = file("sam.pub.asc");
    public_only.secret = true;
    StoredKey garbage;
    garbage.armored = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nnot a key\n-----END PGP PRIVATE KEY BLOCK-----\n";
    garbage.secret = true;
    const std::vector<std::pair<const char*, StoredKey>> cases = {
        {"password changed since it was stored", secret("sam", "pw-old")},
        {"public key text as signing key", public_only},
        {"no key at all", garbage},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        auto r = pgp_sign_message(as_bytes(kPgppEntity), key);
        ASSERT_FALSE(r.has_value());
        EXPECT_FALSE(r.error().message.empty());
    }
    EXPECT_EQ(pgp_sign_message(as_bytes(kPgppEntity), secret("sam", "pw-old")).error().message, "Bad password");
}

TEST_F(PgpProtect, PublicKeyFromStoredRecords) {
    const auto sam_pub = pub("sam");
    auto from_secret = public_key_from_stored(secret());
    ASSERT_TRUE(from_secret.has_value());
    EXPECT_EQ(from_secret->fingerprint, sam_pub.fingerprint);
    EXPECT_EQ(from_secret->fingerprint.size(), 40u);
    EXPECT_EQ(from_secret->fingerprint, ascii_lowered(from_secret->fingerprint));
    // gpg reads the derived text as public key and subkeys only.
    auto packets = gpg({"--list-packets", write_temp("derived.asc", from_secret->armored)});
    EXPECT_EQ(packets.out.find("secret"), std::string::npos) << packets.out;
    std::size_t subkeys = 0;
    for (auto at = packets.out.find(":public sub key packet:"); at != std::string::npos;
         at = packets.out.find(":public sub key packet:", at + 1))
        ++subkeys;
    EXPECT_EQ(subkeys, 2u) << packets.out;

    StoredKey public_as_secret;
    public_as_secret.armored = file("sam.pub.asc");
    public_as_secret.secret = true;
    StoredKey garbage;
    garbage.armored = "no key";
    EXPECT_FALSE(public_key_from_stored(public_as_secret).has_value());
    EXPECT_FALSE(public_key_from_stored(garbage).has_value());

    const std::string upper = "59B239CECAF90307F60B31138A806E6836234833";
    EXPECT_TRUE(find_key_by_fingerprint(upper, {"00", ascii_lowered(upper)}));
    EXPECT_FALSE(find_key_by_fingerprint(upper.substr(0, 32), {upper}));  // a v3-length prefix is no match
    EXPECT_FALSE(find_key_by_fingerprint(upper, {}));
}

// A decrypted message larger than the limit is unreadable, never blamed on the keys.
TEST_F(PgpProtect, DecryptedContentOverLimitIsUnreadable) {
    auto enc = pgp_encrypt_message(as_bytes(kPgppEntity), {pub("sam")}, platform::unix_now(platform::SystemClock()));
    ASSERT_TRUE(enc.has_value()) << enc.error().text();
    const auto out = (home_->path() / "limit.out").string();
    std::filesystem::remove(out);
    gpg({"-o", out, "--decrypt", write_temp("limit.asc", pgpp_armor(to_string(*enc)))});
    EXPECT_EQ(test::read_file(out), kPgppEntity);
    const std::string b = pgpp_boundary(to_string(*enc));
    for (std::size_t limit : {kPgppEntity.size() - 1, kPgppEntity.size()}) {
        SCOPED_TRACE(limit);
        SecureOpenState st;
        st.content = *enc;
        auto r = open_pgp_encrypted_layer(st, b, {secret()}, limit);
        if (limit < kPgppEntity.size()) {
            EXPECT_EQ(r.error().code, "unreadable");
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(to_string(st.content), kPgppEntity);
        }
    }
}

}  // namespace
}  // namespace vn::secure
