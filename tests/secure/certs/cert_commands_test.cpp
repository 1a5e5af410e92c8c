// "/app/certs/import", "/app/certs/list" and "/app/certs/remove" over a real store, with PKCS#12 files
// from openssl and OpenPGP keys from gpg.
#include <gtest/gtest.h>

#include <fstream>

#include "api/commands.h"
#include "common/ascii.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "fixtures.h"
#include "platform/credentials.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/pgp_key.h"
#include "secure/certs/pkcs12.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/offline_store.h"
#include "store/vault.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;

namespace {

// Sends JSON bodies through handle_app_command to a State over an offline store in a temporary
// directory, and compares the answers with what the fixture files hold. Imports write records that
// list and remove then work on, so the order of calls within a test matters. SetUp gives each test
// its own vault and store. Other tests call read_pkcs12, read_pgp_key and email_of_user_id
// directly, to check details that the answers do not carry.
class CertCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The vault belongs to the whole process, so it is replaced before the store is opened;
        // otherwise this test would meet the vault of the one before it.
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        auto opened = store::open_offline_store(dir_.path(), std::nullopt);
        ASSERT_TRUE(opened) << opened.error().text();
        state_ = std::make_shared<State>(Policies{}, *opened);
    }
    // Runs while the members still exist. state_ is declared last and so destroyed first, which
    // would otherwise happen with the runtime still up.
    void TearDown() override { runtime_.shutdown(); }

    json command(const std::string& path, const json& body) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", path, to_bytes(body.dump())));
        // A refused import also has status 200; the refusal stands in the body as ok false with an
        // error.
        EXPECT_EQ(answer.status, 200);
        auto parsed = parse_json(to_string(answer.body));
        // An answer that does not parse becomes a string, which equals none of the expected
        // objects.
        return parsed ? *parsed : json("unparsable");
    }
    json import_p12(const std::string& file, const std::string& password) {
        // PKCS#12 is binary and travels as base64, whereas the armored key below goes into the
        // body as text.
        return command("/app/certs/import", {{"p12", base64_encode(fixture(file))}, {"password", password}});
    }
    json import_asc(const std::string& file, const std::string& password) {
        return command("/app/certs/import", {{"asc", fixture_text(file)}, {"password", password}});
    }
    json list() { return command("/app/certs/list", json::object())["certificates"]; }

    TempDir dir_;
    Runtime runtime_{1, 1};
    std::shared_ptr<State> state_;
};

// For an answer whose email member is present but null, which differs from one without the member.
const json kNull = nullptr;

TEST_F(CertCommandsTest, Pkcs12FilesAnswerAsTheirContentSays) {
    struct Case {
        const char* file;
        const char* password;
        json answer;
    };
    const Case cases[] = {
        {"chain.p12", "p12-Secret", {{"ok", true}, {"email", "alice@example.org"}}},
        {"legacy.p12", "p12-Secret", {{"ok", true}, {"email", "alice@example.org"}}},  // RC2-40 and 3DES
        {"nochain.p12", "", {{"ok", true}, {"email", "alice@example.org"}}},
        {"chain.p12", "wrong", {{"ok", false}, {"error", "unreadable"}}},  // never "password"
        {"nokeys.p12", "p12-Secret", {{"ok", false}, {"error", "no_key"}}},
        {"nokeyid.p12", "p12-Secret", {{"ok", false}, {"error", "no_key"}}},
        {"alice.pem", "", {{"ok", false}, {"error", "unreadable"}}},
        // What NSS writes (600000 iterations) reads; a count of 2^31-1 is refused before it is run, in
        // the MAC, the PBES2 and the PKCS#12 scheme of the certificates, the shrouded key bag.
        {"nss.p12", "p12-Secret", {{"ok", true}, {"email", "alice@example.org"}}},
        {"iter_nomac.p12", "p12-Secret", {{"ok", true}, {"email", "alice@example.org"}}},
        {"iter_mac.p12", "p12-Secret", {{"ok", false}, {"error", "unreadable"}}},
        {"iter_pbkdf2.p12", "p12-Secret", {{"ok", false}, {"error", "unreadable"}}},
        {"iter_legacy.p12", "p12-Secret", {{"ok", false}, {"error", "unreadable"}}},
        {"iter_keybag.p12", "p12-Secret", {{"ok", false}, {"error", "unreadable"}}},
    };
    // Whole answers are compared, so an additional member would fail as well.
    for (const auto& c : cases) EXPECT_EQ(import_p12(c.file, c.password), c.answer) << c.file << " " << c.password;
    // Text that is not base64 gets the same error as a file that cannot be read, and so does a
    // body without p12 or asc.
    EXPECT_EQ(command("/app/certs/import", {{"p12", "not base64!"}}), json({{"ok", false}, {"error", "unreadable"}}));
    EXPECT_EQ(command("/app/certs/import", json::object()), json({{"ok", false}, {"error", "unreadable"}}));
    // An empty body, or one that is no object, counts as one without members.
    for (const char* body : {"", "[1]"}) {
        // These bodies go in as raw text, past command(), because that helper can send nothing but
        // valid JSON.
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", "/app/certs/import", to_bytes(std::string(body))));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(to_string(answer.body), R"({"error":"unreadable","ok":false})") << body;
        answer = block_on(runtime_, handle_app_command(state_, "POST", "/app/certs/remove", to_bytes(std::string(body))));
        // Without a fingerprint there is nothing to remove, and that counts as success.
        EXPECT_EQ(to_string(answer.body), R"({"ok":true})") << body;
    }
    // One that does not read is refused before anything is imported or removed.
    for (const char* body : {"{", R"({"p12":"","p12":""})", R"({"fingerprint":"\ud800"})"}) {
        // The three texts are an object that is cut off, one with a repeated member, and one whose
        // escape is half of a surrogate pair. Both commands must answer 400, unlike the readable
        // but useless bodies above.
        for (const char* path : {"/app/certs/import", "/app/certs/remove"}) {
            auto answer = block_on(runtime_, handle_app_command(state_, "POST", path, to_bytes(std::string(body))));
            EXPECT_EQ(answer.status, 400) << path << " " << body;
            EXPECT_EQ(to_string(answer.body), R"({"error":"bad_request"})") << path << " " << body;
        }
    }
}

TEST_F(CertCommandsTest, Pkcs12ChainAndKeyAreTheFilesOwn) {
    auto own = read_pkcs12(fixture("chain.p12"), "p12-Secret");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->cert, fixture("alice.der"));
    // The chain runs from the intermediate to the root and leaves out the certificate itself,
    // which is in cert.
    EXPECT_EQ(own->chain, (std::vector<Bytes>{fixture("inter.der"), fixture("root.der")}));
    EXPECT_EQ(own->key, fixture("alice.p8"));
    EXPECT_FALSE(own->retired);
    auto legacy = read_pkcs12(fixture("legacy.p12"), "p12-Secret");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->chain.size(), 2u);
    auto alone = read_pkcs12(fixture("nochain.p12"), "");
    ASSERT_TRUE(alone);
    // A file without further certificates still reads; its chain is empty rather than an error.
    EXPECT_TRUE(alone->chain.empty());
}

TEST_F(CertCommandsTest, ListShowsOwnCertificatesThenSecretKeysAndRemoveTakesThemOut) {
    EXPECT_EQ(list(), json::array());
    ASSERT_EQ(import_p12("chain.p12", "p12-Secret")["ok"], true);
    ASSERT_EQ(import_p12("chain.p12", "p12-Secret")["ok"], true);  // the same fingerprint replaces
    EXPECT_EQ(import_asc("bob.sec.asc", "pgp-Secret"), json({{"ok", true}, {"email", "bob@example.org"}, {"secret", true}}));
    auto summary = cert_summary(fixture("alice.der"));
    // Cuts off what follows the 40 hex digits, such as a line end, and lowers them, because the
    // list shows fingerprints in lower case.
    std::string bob = ascii_lowered(fixture_text("bob.fpr").substr(0, 40));
    json expected = json::array(
        {{{"fingerprint", summary->fingerprint},
          {"subject", "EMAILADDRESS=alice@subject.example,CN=Alice Example"},
          {"email", "alice@example.org"},
          {"validTo", summary->valid_to},
          {"kind", "smime"},
          {"retired", false},
          {"usable", false}},  // its key is an EC key, which the CMS writer cannot sign with
         {{"fingerprint", bob}, {"subject", "bob@example.org"}, {"email", "bob@example.org"}, {"validTo", 0}, {"kind", "pgp"}}});
    EXPECT_EQ(list(), expected);

    EXPECT_EQ(command("/app/certs/remove", json::object()), json({{"ok", true}}));
    // A fingerprint that is a number counts as absent, so both entries are still there afterwards.
    EXPECT_EQ(command("/app/certs/remove", {{"fingerprint", 5}}), json({{"ok", true}}));
    EXPECT_EQ(list().size(), 2u);
    // The same command serves both kinds; the fingerprint alone picks the record.
    EXPECT_EQ(command("/app/certs/remove", {{"fingerprint", summary->fingerprint}}), json({{"ok", true}}));
    EXPECT_EQ(command("/app/certs/remove", {{"fingerprint", bob}}), json({{"ok", true}}));
    EXPECT_EQ(list(), json::array());
}

TEST_F(CertCommandsTest, OpenPgpKeysAnswerAsTheirContentSays) {
    // Here a wrong or missing password has an error of its own, while a PKCS#12 file with a wrong
    // password is just unreadable.
    EXPECT_EQ(import_asc("bob.sec.asc", "wrong"), json({{"ok", false}, {"error", "password"}}));
    EXPECT_EQ(import_asc("bob.sec.asc", ""), json({{"ok", false}, {"error", "password"}}));
    EXPECT_EQ(import_asc("carol.sec.asc", ""), json({{"ok", true}, {"email", "carol@example.org"}, {"secret", true}}));
    // An expired and a revoked subkey still carry valid bindings.
    EXPECT_EQ(import_asc("dave.sec.asc", ""), json({{"ok", true}, {"email", "dave@example.org"}, {"secret", true}}));
    EXPECT_EQ(command("/app/certs/import", {{"asc", "no key at all"}}), json({{"ok", false}, {"error", "unreadable"}}));
    // A public key is answered but never listed; without an account it is not even stored.
    EXPECT_EQ(import_asc("bob.pub.asc", ""), json({{"ok", true}, {"email", "bob@example.org"}, {"secret", false}}));
    // With an account active the public key can be stored, so the count below shows that the list
    // leaves it out.
    EXPECT_TRUE(store::activate_store_account(*state_->store, "k1"));
    EXPECT_EQ(import_asc("bob.pub.asc", ""), json({{"ok", true}, {"email", "bob@example.org"}, {"secret", false}}));
    auto entries = list();
    // These are carol and dave: the two failed imports of bob left nothing behind, and his public
    // key does not show.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["kind"], "pgp");
    EXPECT_EQ(entries[1]["kind"], "pgp");
    for (const auto& e : entries) EXPECT_FALSE(e.contains("retired"));
    // A key without any user id: no address, and an empty subject in the list.
    EXPECT_EQ(import_asc("erin.sec.asc", ""), json({{"ok", true}, {"email", kNull}, {"secret", true}}));
    entries = list();
    ASSERT_EQ(entries.size(), 3u);
    int without = 0;
    // The condition adds 1 for an entry with both an empty subject and a null email; only erin's
    // key may match.
    for (const auto& e : entries) without += e["subject"] == "" && e["email"].is_null();
    EXPECT_EQ(without, 1);
}

TEST_F(CertCommandsTest, AscBeforeP12AndAscOfAnotherTypeIgnored) {
    json both = {{"asc", fixture_text("carol.sec.asc")}, {"p12", base64_encode(fixture("chain.p12"))}, {"password", ""}};
    // A PKCS#12 answer has no secret member, so its presence shows that asc was the one taken.
    EXPECT_EQ(command("/app/certs/import", both)["secret"], true);
    // The number in asc is passed over and p12 is read. The absent password counts as empty, which
    // is what nochain.p12 opens with.
    json number = {{"asc", 7}, {"p12", base64_encode(fixture("nochain.p12"))}};
    EXPECT_EQ(command("/app/certs/import", number), json({{"ok", true}, {"email", "alice@example.org"}}));
    EXPECT_EQ(list().size(), 2u);
}

TEST_F(CertCommandsTest, StoreFailureIsAnErrorNotOk) {
    auto db = dir_.path() / "offline.db";
    // A separate sqlite3 process drops the tables while the program holds the store open, so its
    // next statements on them fail.
    auto drop = run_process({"sqlite3", db.string()}, "drop table certs; drop table pgp_keys;");
    ASSERT_EQ(drop.exit_code, 0) << drop.out;
    const json store_error = {{"ok", false}, {"error", "store"}};
    EXPECT_EQ(import_p12("chain.p12", "p12-Secret"), store_error);
    EXPECT_EQ(import_asc("carol.sec.asc", ""), store_error);
    // Even a fingerprint that matches nothing reports the failure, since the answer must not claim
    // success when the store could not be asked.
    EXPECT_EQ(command("/app/certs/remove", {{"fingerprint", "00"}}), store_error);
}

// Neither a private key nor a password lies in the clear in any file the program wrote.
TEST_F(CertCommandsTest, NoKeyOrPasswordInTheClearOnDisk) {
    ASSERT_EQ(import_p12("chain.p12", "p12-Secret")["ok"], true);
    ASSERT_EQ(import_asc("bob.sec.asc", "pgp-Secret")["ok"], true);
    // Both records must really be stored, or the search below would find nothing for the wrong
    // reason.
    ASSERT_EQ(list().size(), 2u);
    Bytes key = fixture("alice.p8");
    std::string key_digits = hex_encode(key);
    // The key as the record would write it in the clear: its numbers.
    std::string key_numbers;
    // Joins the last 16 bytes as decimal numbers with commas and no spaces; bytes 7, 0 and 255
    // would give "7,0,255".
    for (std::size_t i = 0; i < 16; ++i) key_numbers += (i ? "," : "") + std::to_string(key[key.size() - 16 + i]);
    // The last 32 bytes of the key are sought raw and as their 64 hex digits, beside the numbers
    // and both import passwords.
    std::vector<std::string> needles = {to_string(Bytes(key.end() - 32, key.end())), key_digits.substr(key_digits.size() - 64),
                                        key_numbers, "p12-Secret", "pgp-Secret"};
    int files = 0;
    // Walks the whole folder rather than the database alone, so files SQLite keeps beside it are
    // searched too.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string content = read_file(entry.path());
        for (const auto& n : needles) EXPECT_EQ(content.find(n), std::string::npos) << entry.path() << " holds " << n;
    }
    // Guards against passing because no file was looked at.
    EXPECT_GT(files, 0);
}

TEST(PgpKey, EmailOfUserId) {
    // Addresses come back trimmed and in lower case. Of two bracketed parts the last counts, so "a
    // <b> <c@d>" gives c@d. In "x> y@z <" the brackets do not form a pair, so the whole text is
    // taken because it holds an @.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Bob Example <Bob@Example.ORG>", "bob@example.org"},
        {"  alice@x.example  ", "alice@x.example"},
        {"Name <not-an-address>", std::nullopt},
        {"a <b> <c@d>", "c@d"},
        {"x> y@z <", "x> y@z <"},
        {"Just a name", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [uid, email] : cases) EXPECT_EQ(email_of_user_id(uid), email) << uid;
}

TEST(PgpKey, RecordKeepsTheTextAndOnlyASecretKeysPassword) {
    auto sec = read_pgp_key(fixture_text("bob.sec.asc"), "pgp-Secret");
    ASSERT_TRUE(sec) << sec.error().text();
    EXPECT_EQ(sec->key.armored, fixture_text("bob.sec.asc"));
    EXPECT_EQ(sec->key.password, "pgp-Secret");
    EXPECT_EQ(sec->fingerprint.size(), 40u);
    auto pub = read_pgp_key(fixture_text("bob.pub.asc"), "ignored");
    ASSERT_TRUE(pub);
    // A password given with a public key is dropped, so it does not end up in the record.
    EXPECT_EQ(pub->key.password, "");
    EXPECT_FALSE(pub->secret);
    // The public and the secret file of one key share a fingerprint, since it is computed from the
    // public part.
    EXPECT_EQ(pub->fingerprint, sec->fingerprint);
    // A damaged signature makes the key unreadable.
    std::string text = fixture_text("bob.pub.asc");
    // The blank line ends the armor's headers; adding 2 steps over its two newlines to the first
    // character of the base64 data.
    auto body = text.find("\n\n") + 2;
    // Swaps one character for a different one that is still valid base64: an A becomes B, anything
    // else becomes A.
    text[body + 200] = text[body + 200] == 'A' ? 'B' : 'A';
    EXPECT_EQ(read_pgp_key(text, ""), std::unexpected(Error(ErrorKind::invalid, "unreadable", "")));
}

}  // namespace
