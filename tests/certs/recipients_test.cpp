// Which recipients can be encrypted to, from a real store: certificates made by openssl at test time
// (own and peer rows), the system engine with a distrust list, OpenPGP keys made by gpg.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/credentials.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/chain.h"
#include "secure/certs/pgp_key.h"
#include "secure/recipients/recipient_lookup.h"
#include "store/accounts.h"
#include "store/offline_store.h"
#include "store/secure_rows.h"
#include "store/vault.h"

using namespace vn;
using namespace vn::secure;
using namespace vn::test;

namespace {

// A self-signed certificate (P-256) with the subject and extensions given, valid for `days`.
Bytes recip_make_cert(const std::filesystem::path& dir, const std::string& name, const std::string& subject,
                      const std::string& san, int days = 30) {
    std::vector<std::string> argv{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", (dir / (name + ".key")).string(), "-subj", subject,
                                  "-days", std::to_string(days), "-outform", "DER", "-out", (dir / (name + ".der")).string()};
    if (!san.empty()) argv.insert(argv.end(), {"-addext", "subjectAltName=" + san});
    auto r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return to_bytes(read_file(dir / (name + ".der")));
}

class RecipientLookup : public ::testing::Test {
protected:
    void SetUp() override {
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        auto opened = store::open_offline_store(dir_.path(), std::nullopt);
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
        store::activate_store_account(*store_, kAccount);
    }
    void TearDown() override { set_process_chain_checker(nullptr); }

    // The system engine over the fixtures' root, with these certificates on the distrust list.
    void distrust(const std::vector<Bytes>& certs) {
        std::string list;
        for (const auto& c : certs) list += cert_summary(c)->fingerprint + "\n";
        write_file(dir_.path() / "distrusted", list);
        SystemTrust trust{(fixtures() / "root.pem").string(), std::nullopt, dir_.path() / "distrusted"};
        OsChainChecker::Options o;
        o.worker = [trust](const Bytes& c, const std::vector<Bytes>& i, std::int64_t t) {
            return system_chain_verdict(c, i, t, trust);
        };
        set_process_chain_checker(std::make_shared<OsChainChecker>(std::move(o)));
    }
    void save_peer(const Bytes& der, const std::string& email) {
        store::save_peer_cert(*store_, kAccount, cert_summary(der)->fingerprint, email, der);
    }
    void save_key(const std::string& file, const std::string& password) {
        auto info = read_pgp_key(fixture_text(file), password);
        ASSERT_TRUE(info) << file;
        ASSERT_TRUE(store::save_pgp_key(*store_, info->fingerprint, info->email, info->secret,
                                        stored_key_to_json_bytes(info->key)));
    }

    static constexpr const char* kAccount = "https://mail.example/|me";
    TempDir dir_;
    std::shared_ptr<store::OfflineStore> store_;
};

TEST(RecipientAddresses, AddressListsAndCertificateAddresses) {
    json list = json::array({json{{"email", "A@x.org"}, {"name", "A"}}, json{{"name", "no mail"}}, "b@x.org",
                             json{{"email", 7}}, json{{"email", " c@x.org "}}});
    EXPECT_EQ(collect_email_addresses(list), (std::vector<std::string>{"A@x.org", " c@x.org "}));
    EXPECT_TRUE(collect_email_addresses(json{{"email", "a@x.org"}}).empty());
    EXPECT_TRUE(collect_email_addresses(json(nullptr)).empty());

    TempDir dir;
    // Every rfc822Name in order, lower-cased; the subject's address only stands in without one.
    Bytes two = recip_make_cert(dir.path(), "two", "/CN=Two/emailAddress=subject@x.org",
                                "email:First@X.org,DNS:host.x.org,email:second@x.org");
    EXPECT_EQ(cert_email_addresses(two), (std::vector<std::string>{"first@x.org", "second@x.org"}));
    Bytes dns = recip_make_cert(dir.path(), "dns", "/CN=Dns/emailAddress=Subject@X.org", "DNS:host.x.org");
    EXPECT_EQ(cert_email_addresses(dns), (std::vector<std::string>{"subject@x.org"}));
    EXPECT_TRUE(cert_email_addresses(fixture("tlsonly.der")).empty());
    EXPECT_TRUE(cert_email_addresses(to_bytes("no certificate")).empty());

    OwnCert own;
    own.cert = two;
    EXPECT_EQ(cert_der_of_row(own_cert_to_json_bytes(own)), two);
    EXPECT_EQ(cert_der_of_row(dns), dns);
}

TEST_F(RecipientLookup, UsableCertificateChoice) {
    const auto& d = dir_.path();
    Bytes shorter = recip_make_cert(d, "shorter", "/CN=Bob", "email:bob@x.org", 10);
    Bytes longer = recip_make_cert(d, "longer", "/CN=Bob", "email:bob@x.org", 20);
    Bytes distrusted = recip_make_cert(d, "eve", "/CN=Bob", "email:bob@x.org", 40);
    Bytes subject_only = recip_make_cert(d, "subj", "/CN=Sam/emailAddress=Sam@X.org", "");
    Bytes other = recip_make_cert(d, "other", "/CN=Oz", "email:oz@x.org");
    distrust({distrusted});
    const std::int64_t end = cert_summary(shorter)->valid_to;

    // Order does not decide between different ends; the distrusted one would end last.
    EXPECT_EQ(usable_recipient_cert({longer, distrusted, shorter}, "BOB@x.org", 0), longer);
    EXPECT_EQ(usable_recipient_cert({shorter}, "bob@x.org", end - 1), shorter);
    EXPECT_EQ(usable_recipient_cert({shorter}, "bob@x.org", end), std::nullopt);
    EXPECT_EQ(usable_recipient_cert({subject_only}, "sam@x.org", 0), subject_only);
    // The row's address is not what counts: the certificate must name the recipient.
    EXPECT_EQ(usable_recipient_cert({other}, "bob@x.org", 0), std::nullopt);
    EXPECT_EQ(usable_recipient_cert({to_bytes("junk"), distrusted}, "bob@x.org", 0), std::nullopt);
    // Equal ends: the later row wins (peer rows come after own rows).
    OwnCert own;
    own.cert = shorter;
    own.retired = true;
    EXPECT_EQ(usable_recipient_cert({own_cert_to_json_bytes(own), shorter}, "bob@x.org", 0), shorter);
}

TEST_F(RecipientLookup, UncertifiedRecipientsFromTheStore) {
    const auto& d = dir_.path();
    Bytes bob = recip_make_cert(d, "bob", "/CN=Bob", "email:bob@x.org");
    Bytes me = recip_make_cert(d, "me", "/CN=Me", "email:me@x.org");
    Bytes stray = recip_make_cert(d, "stray", "/CN=Oz", "email:oz@x.org");
    distrust({});
    save_peer(bob, "Bob@X.org");
    // Filed under dan, but it names oz: dan stays uncertified.
    save_peer(stray, "dan@x.org");
    // A retired own identity still serves its address as a recipient.
    OwnCert own;
    own.cert = me;
    own.retired = true;
    store::save_own_cert(*store_, cert_summary(me)->fingerprint, "me@x.org", own_cert_to_json_bytes(own));

    const std::vector<std::string> to{"bob@x.org", "dan@x.org", "ME@x.org", "nobody@x.org", "dan@x.org"};
    const std::vector<std::string> missing{"dan@x.org", "nobody@x.org", "dan@x.org"};
    EXPECT_EQ(next_uncertified_recipient(to, *store_, 0), missing);
    EXPECT_EQ(next_uncertified_recipient_at_send(to, *store_), missing);
    EXPECT_EQ(next_uncertified_recipient(to, *store_, cert_summary(bob)->valid_to), to);
    // Another account's peer rows are not this account's.
    store::activate_store_account(*store_, "https://mail.example/|other");
    EXPECT_EQ(next_uncertified_recipient({"bob@x.org", "me@x.org"}, *store_, 0),
              (std::vector<std::string>{"bob@x.org"}));
}

TEST_F(RecipientLookup, StoredOpenPgpKeys) {
    save_key("carol.sec.asc", "");     // own secret key
    save_key("bob.pub.asc", "");       // the account's public key of bob
    // Bob's secret key too, with a stored password that no longer unlocks it: it does not read.
    auto bob = read_pgp_key(fixture_text("bob.sec.asc"), "pgp-Secret");
    ASSERT_TRUE(bob);
    StoredKey locked = bob->key;
    locked.password = "wrong";
    store::save_pgp_key(*store_, bob->fingerprint, bob->email, true, stored_key_to_json_bytes(locked));

    auto armored = [&](std::string_view address, bool secret_only) -> std::optional<std::string> {
        auto k = find_pgp_key_for_address(*store_, address, secret_only);
        if (!k) return std::nullopt;
        return k->armored;
    };
    EXPECT_EQ(armored("Carol@Example.org", true), fixture_text("carol.sec.asc"));
    EXPECT_EQ(armored("carol@example.org", false), fixture_text("carol.sec.asc"));
    EXPECT_EQ(armored("bob@example.org", true), std::nullopt);
    EXPECT_EQ(armored("BOB@example.org", false), fixture_text("bob.pub.asc"));
    EXPECT_EQ(armored("bob@example.org ", false), std::nullopt);  // same length or nothing
    EXPECT_EQ(armored("nobody@example.org", false), std::nullopt);

    EXPECT_EQ(next_recipient_without_pgp_key({"bob@example.org", "nobody@example.org", "carol@example.org",
                                              "nobody@example.org"},
                                             *store_),
              (std::vector<std::string>{"nobody@example.org", "nobody@example.org"}));
}

}  // namespace
