// Which recipients can be encrypted to, from a real store: certificates made by openssl at test time
// (own and peer rows), the system engine with a distrust list, OpenPGP keys made by gpg.
#include <gtest/gtest.h>

#include <algorithm>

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
    // The arguments go to openssl as a list, one element each. The unencrypted key stays beside
    // the certificate as name.key, where recip_p8 can pick it up, so within one folder each name
    // should be used once or the earlier pair is overwritten.
    std::vector<std::string> argv{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                  "-nodes", "-keyout", (dir / (name + ".key")).string(), "-subj", subject,
                                  "-days", std::to_string(days), "-outform", "DER", "-out", (dir / (name + ".der")).string()};
    // Without a SAN the subject's emailAddress is the one place left for an address, which some
    // cases rely on.
    if (!san.empty()) argv.insert(argv.end(), {"-addext", "subjectAltName=" + san});
    auto r = run_process(argv);
    // A non-fatal check, since ASSERT_* cannot be used in a function that returns a value.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return to_bytes(read_file(dir / (name + ".der")));
}

// A PEM key file as PKCS#8 DER.
Bytes recip_p8(const std::filesystem::path& key) {
    // The suffix is appended to the full file name, so me.key becomes me.key.p8 and the PEM file
    // is left in place.
    auto out = key;
    out += ".p8";
    auto r = run_process({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key.string(), "-outform", "DER", "-out",
                          out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return to_bytes(read_file(out));
}

// Each test gets a store of its own in a temporary folder with kAccount active. The chain checker
// is process-wide and is not set up here: a test that judges certificates calls distrust() first,
// with an empty list if none is to be refused.
class RecipientLookup : public ::testing::Test {
protected:
    // The vault is replaced by one over in-memory credentials before the store is opened. The
    // account is activated last, on the opened store; save_own_cert and save_pgp_key are given no
    // account by the tests, unlike save_peer_cert.
    void SetUp() override {
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        auto opened = store::open_offline_store(dir_.path(), std::nullopt);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null store_.
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
        EXPECT_TRUE(store::activate_store_account(*store_, kAccount));
    }
    // Takes the process-wide checker away again, so that this test's distrust list does not reach
    // the next one.
    void TearDown() override { set_process_chain_checker(nullptr); }

    // The system engine over the fixtures' root, with these certificates on the distrust list.
    void distrust(const std::vector<Bytes>& certs) {
        // One fingerprint per line. An empty vector writes an empty file, so the engine runs but
        // refuses nothing by list. Each call rewrites the file and installs a new checker, which
        // starts without cached verdicts.
        std::string list;
        for (const auto& c : certs) list += cert_summary(c)->fingerprint + "\n";
        write_file(dir_.path() / "distrusted", list);
        SystemTrust trust{(fixtures() / "root.pem").string(), std::nullopt, dir_.path() / "distrusted"};
        OsChainChecker::Options o;
        // The trust settings are captured by value because the checker outlives this function.
        o.worker = [trust](const Bytes& c, const std::vector<Bytes>& i, std::int64_t t) {
            return system_chain_verdict(c, i, t, trust);
        };
        set_process_chain_checker(std::make_shared<OsChainChecker>(std::move(o)));
    }
    // The email is the address the row is filed under and need not be one the certificate names; a
    // test uses that difference. The certificate must be readable, since its summary is
    // dereferenced unchecked.
    void save_peer(const Bytes& der, const std::string& email) {
        EXPECT_TRUE(store::save_peer_cert(*store_, kAccount, cert_summary(der)->fingerprint, email, der));
    }
    // The password has to unlock the key for it to be read; keys without one take "". ASSERT_*
    // returns from this helper only, so the calling test goes on after a failure and reports its
    // own mismatches too.
    void save_key(const std::string& file, const std::string& password) {
        auto info = read_pgp_key(fixture_text(file), password);
        ASSERT_TRUE(info) << file;
        ASSERT_TRUE(store::save_pgp_key(*store_, info->fingerprint, info->email, info->secret,
                                        stored_key_to_json_bytes(info->key)));
    }

    // SetUp activates this very string and save_peer files rows under it; if the two differed,
    // lookups would miss the peer rows.
    static constexpr const char* kAccount = "https://mail.example/|me";
    TempDir dir_;
    std::shared_ptr<store::OfflineStore> store_;
};

TEST(RecipientAddresses, AddressListsAndCertificateAddresses) {
    // Only objects whose "email" is a string count. The bare string, the entry without an address
    // and the numeric one are skipped without failing the list.
    json list = json::array({json{{"email", "A@x.org"}, {"name", "A"}}, json{{"name", "no mail"}}, "b@x.org",
                             json{{"email", 7}}, json{{"email", " c@x.org "}}});
    // Case and blanks come through untouched: this step only collects, and the comparison or the
    // request normalises later.
    EXPECT_EQ(collect_email_addresses(list), (std::vector<std::string>{"A@x.org", " c@x.org "}));
    // A single address object is not taken for a list of one.
    EXPECT_TRUE(collect_email_addresses(json{{"email", "a@x.org"}}).empty());
    EXPECT_TRUE(collect_email_addresses(json(nullptr)).empty());

    TempDir dir;
    // Every rfc822Name in order, lower-cased; the subject's address only stands in without one.
    Bytes two = recip_make_cert(dir.path(), "two", "/CN=Two/emailAddress=subject@x.org",
                                "email:First@X.org,DNS:host.x.org,email:second@x.org");
    EXPECT_EQ(cert_email_addresses(two), (std::vector<std::string>{"first@x.org", "second@x.org"}));
    // This certificate has a SAN, but with a DNS name only. What brings in the subject's address
    // is the absence of an rfc822Name, not the absence of the extension.
    Bytes dns = recip_make_cert(dir.path(), "dns", "/CN=Dns/emailAddress=Subject@X.org", "DNS:host.x.org");
    EXPECT_EQ(cert_email_addresses(dns), (std::vector<std::string>{"subject@x.org"}));
    EXPECT_TRUE(cert_email_addresses(fixture("tlsonly.der")).empty());
    // Bytes that do not parse give an empty list, so a damaged row simply matches nobody.
    EXPECT_TRUE(cert_email_addresses(to_bytes("no certificate")).empty());

    OwnCert own;
    own.cert = two;
    // Own rows hold a JSON record and peer rows the plain DER. The same function has to give the
    // certificate for both, so callers can mix the rows in one list.
    EXPECT_EQ(cert_der_of_row(own_cert_to_json_bytes(own)), two);
    EXPECT_EQ(cert_der_of_row(dns), dns);
}

TEST_F(RecipientLookup, UsableCertificateChoice) {
    const auto& d = dir_.path();
    // The lifetimes of 10, 20 and 40 days set the ranking: the latest end wins, and the 40-day
    // certificate would win if it were not on the distrust list.
    Bytes shorter = recip_make_cert(d, "shorter", "/CN=Bob", "email:bob@x.org", 10);
    Bytes longer = recip_make_cert(d, "longer", "/CN=Bob", "email:bob@x.org", 20);
    Bytes distrusted = recip_make_cert(d, "eve", "/CN=Bob", "email:bob@x.org", 40);
    Bytes subject_only = recip_make_cert(d, "subj", "/CN=Sam/emailAddress=Sam@X.org", "");
    Bytes other = recip_make_cert(d, "other", "/CN=Oz", "email:oz@x.org");
    // All these certificates are self-signed and so do not chain to the fixtures' root. They are
    // usable all the same: a recipient's certificate is refused when the engine reports it as
    // distrusted, not for lacking a trusted root.
    distrust({distrusted});
    const std::int64_t end = cert_summary(shorter)->valid_to;

    // Order does not decide between different ends; the distrusted one would end last.
    EXPECT_EQ(usable_recipient_cert({longer, distrusted, shorter}, "BOB@x.org", 0), longer);
    // The end is exclusive: one second before it the certificate still serves, at that very second
    // it does not. The checks with time 0 lie long before the certificates begin and still find
    // one, so the start of validity does not limit the choice.
    EXPECT_EQ(usable_recipient_cert({shorter}, "bob@x.org", end - 1), shorter);
    EXPECT_EQ(usable_recipient_cert({shorter}, "bob@x.org", end), std::nullopt);
    EXPECT_EQ(usable_recipient_cert({subject_only}, "sam@x.org", 0), subject_only);
    // The row's address is not what counts: the certificate must name the recipient.
    EXPECT_EQ(usable_recipient_cert({other}, "bob@x.org", 0), std::nullopt);
    // An unreadable row and a distrusted one are both passed over, which leaves no candidate
    // rather than an error.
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
    // The engine is needed even with nothing to refuse, because every candidate certificate is put
    // to the chain checker.
    distrust({});
    // The row is filed in mixed case and asked for below in lower case, so the match has to ignore
    // case.
    save_peer(bob, "Bob@X.org");
    // Filed under dan, but it names oz: dan stays uncertified.
    save_peer(stray, "dan@x.org");
    // A retired own identity still serves its address as a recipient.
    OwnCert own;
    own.cert = me;
    own.retired = true;
    EXPECT_TRUE(store::save_own_cert(*store_, cert_summary(me)->fingerprint, "me@x.org", own_cert_to_json_bytes(own)));

    // Dan appears twice and "ME" in capitals. The result keeps the caller's order, spelling and
    // repetitions, so it can be matched against the recipient list as entered.
    const std::vector<std::string> to{"bob@x.org", "dan@x.org", "ME@x.org", "nobody@x.org", "dan@x.org"};
    const std::vector<std::string> missing{"dan@x.org", "nobody@x.org", "dan@x.org"};
    EXPECT_EQ(next_uncertified_recipient(to, *store_, 0), missing);
    // This variant takes no time from the caller. The certificates run for 30 days, so its answer
    // equals the one for time 0.
    EXPECT_EQ(next_uncertified_recipient_at_send(to, *store_), missing);
    // Once both have ended (made a second apart, they may end a second apart), nobody is certified.
    const auto ended = std::max(cert_summary(bob)->valid_to, cert_summary(me)->valid_to);
    EXPECT_EQ(next_uncertified_recipient(to, *store_, ended), to);
    // Another account's peer rows are not this account's.
    EXPECT_TRUE(store::activate_store_account(*store_, "https://mail.example/|other"));
    EXPECT_EQ(next_uncertified_recipient({"bob@x.org", "me@x.org"}, *store_, 0),
              (std::vector<std::string>{"bob@x.org"}));
}

TEST_F(RecipientLookup, StoredOpenPgpKeys) {
    save_key("carol.sec.asc", "");     // own secret key
    save_key("bob.pub.asc", "");       // the account's public key of bob
    // Bob's secret key too, with a stored password that no longer unlocks it: it does not read.
    auto bob = read_pgp_key(fixture_text("bob.sec.asc"), "pgp-Secret");
    ASSERT_TRUE(bob);
    // Only the password differs from the readable key. The row itself is well-formed and marked
    // secret, so it is the failing unlock that has to rule it out.
    StoredKey locked = bob->key;
    locked.password = "wrong";
    EXPECT_TRUE(store::save_pgp_key(*store_, bob->fingerprint, bob->email, true, stored_key_to_json_bytes(locked)));

    // Reduces a found key to its armored text, which shows which of the stored rows was chosen.
    auto armored = [&](std::string_view address, bool secret_only) -> std::optional<std::string> {
        auto k = find_pgp_key_for_address(*store_, address, secret_only);
        if (!k) return std::nullopt;
        return k->armored;
    };
    EXPECT_EQ(armored("Carol@Example.org", true), fixture_text("carol.sec.asc"));
    // Without the secret-only restriction a secret key serves as well, since it contains the
    // public part needed to encrypt.
    EXPECT_EQ(armored("carol@example.org", false), fixture_text("carol.sec.asc"));
    // The locked secret row is skipped instead of ending the search; the next check still reaches
    // bob's public key under the same address.
    EXPECT_EQ(armored("bob@example.org", true), std::nullopt);
    EXPECT_EQ(armored("BOB@example.org", false), fixture_text("bob.pub.asc"));
    EXPECT_EQ(armored("bob@example.org ", false), std::nullopt);  // same length or nothing
    EXPECT_EQ(armored("nobody@example.org", false), std::nullopt);

    // As with certificates, order and repetitions are kept: nobody is listed once for each time it
    // was asked for.
    EXPECT_EQ(next_recipient_without_pgp_key({"bob@example.org", "nobody@example.org", "carol@example.org",
                                              "nobody@example.org"},
                                             *store_),
              (std::vector<std::string>{"nobody@example.org", "nobody@example.org"}));
}

}  // namespace

#include "api/commands.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "fakes/fake_server_state.h"
#include "fakes/varnelo_server.h"
#include "gate/gate.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "secure/recipients/recipient_certs.h"
#include "state/state.h"

namespace {

// The user's server is the fake server; the gateway's monotonic clock stands still until moved.
class RecipientQueryTest : public ::testing::Test {
protected:
    // The engine's worker returns a default verdict, under which the self-signed certificates of
    // these tests are accepted, so no outcome here depends on a root. The empty server answer is a
    // starting point that tests replace through answer().
    void SetUp() override {
        state_ = test::state_on_fake_server(server_, dir_.path(), clock_);
        ASSERT_TRUE(state_);
        EXPECT_TRUE(store::activate_store_account(*state_->store, kAccount));
        OsChainChecker::Options chain;
        chain.worker = [](const Bytes&, const std::vector<Bytes>&, std::int64_t) { return OsChainVerdict{}; };
        set_process_chain_checker(std::make_shared<OsChainChecker>(std::move(chain)));
        answer(FakeReply(200, R"({"certificates":[]})"));
    }
    // The runtime is shut down first, so that its work has ended before the checker it may use is
    // taken away.
    void TearDown() override {
        runtime_.shutdown();
        set_process_chain_checker(nullptr);
    }

    // Replaces the reply for this path. It holds for any number of requests until it is set again.
    void answer(FakeReply reply) { server_.reply("POST", "/api/app/recipient-certs", std::move(reply)); }
    // The "emails" of every request the call made.
    std::vector<json> fetch(std::vector<std::string> addresses) {
        // Earlier requests are dropped first, so the result shows this call alone. An empty result
        // means that no request reached the server.
        server_.clear_requests();
        block_on(runtime_, fetch_recipient_certs(state_, std::move(addresses)));
        std::vector<json> asked;
        for (const auto& r : server_.requests_to("/api/app/recipient-certs")) {
            EXPECT_EQ(r.header("content-type"), "application/json");
            // A body that is not JSON turns into a null entry, which then fails the caller's
            // comparison instead of throwing.
            asked.push_back(parse_json(r.body).value_or(json())["emails"]);
        }
        return asked;
    }
    // Not a pure query: when it returns true the address has just been asked for, and a new wait
    // has begun.
    bool asks(const std::string& address) { return fetch({address}).size() == 1; }
    // Commands report bad input in the body and not through the status, so 200 is expected for
    // each. Unlike fetch() this leaves the recorded requests in place, and their number adds up
    // over a test.
    json command(const std::string& path, const json& body) {
        auto r = block_on(runtime_, handle_app_command(state_, "POST", path, to_bytes(body.dump())));
        EXPECT_EQ(r.status, 200);
        return parse_json(to_string(r.body)).value_or(json("unparsable"));
    }
    // Looks in the rows of the account that is active now, so a test that switched accounts has to
    // switch back before asking.
    bool stored(const Bytes& der, const std::string& address) {
        auto rows = store::certs_for_address(*state_->store, address);
        return std::ranges::find(rows, der) != rows.end();
    }
    static json delivered(const std::string& email, const Bytes& der) {
        return json{{"email", email}, {"der", base64_encode(der)}};
    }

    static constexpr const char* kAccount = "https://mail.example/|me";
    // Members are destroyed in reverse order: state_, built on the server, the folder and the
    // clock, is released before any of them.
    test::FakeVarneloServer server_{test::FakeVarneloServer::Options{.check_dpop = false}};
    TempDir dir_;
    std::shared_ptr<platform::TestSteadyClock> clock_ = std::make_shared<platform::TestSteadyClock>();
    Runtime runtime_{1, 1};
    std::shared_ptr<State> state_;
};

TEST_F(RecipientQueryTest, OneLowerCaseRequestPerAddressAndAccount) {
    // Trimming and lower-casing come before duplicates are removed: three inputs become one
    // request for two addresses, in the order they first appeared.
    EXPECT_EQ(fetch({"Bob@X.org ", "bob@x.org", "ann@x.org"}), (std::vector<json>{{"bob@x.org", "ann@x.org"}}));
    // The wait is kept per address, not per call. Bob is still within his and drops out, while cy
    // is asked for at once.
    EXPECT_EQ(fetch({"bob@x.org", "cy@x.org"}), (std::vector<json>{{"cy@x.org"}}));
    EXPECT_TRUE(fetch({}).empty());
    // The wait is 600 seconds: after 599 the address is still held back, and with two more, at
    // 601, it is asked for again.
    clock_->advance(std::chrono::seconds(599));
    EXPECT_FALSE(asks("BOB@x.org"));
    clock_->advance(std::chrono::seconds(2));
    EXPECT_TRUE(asks("bob@x.org"));
    // Another account asks afresh.
    EXPECT_TRUE(store::activate_store_account(*state_->store, "https://mail.example/|other"));
    // The wait that has just begun for this address belongs to the first account and does not hold
    // back the second.
    EXPECT_TRUE(asks("bob@x.org"));
}

TEST_F(RecipientQueryTest, WaitAfterEachOutcome) {
    struct Case {
        const char* name;
        FakeReply reply;
        long long wait;
    };
    // A usable list and the refusals 403, 404 and 409 count as an answer and hold for 600 seconds.
    // A server error or a body of the wrong shape is retried after 30, and the 500 case shows that
    // the status decides even when the body would be a valid list.
    const std::vector<Case> cases = {
        {"empty list", FakeReply(200, R"({"certificates":[]})"), 600},
        {"not found", FakeReply(404, R"({"error":"not_found"})"), 600},
        {"forbidden", FakeReply(403, "{}"), 600},
        {"conflict", FakeReply(409, "{}"), 600},
        {"server error", FakeReply(500, R"({"certificates":[]})"), 30},
        {"not json", FakeReply(200, "certificates"), 30},
        {"no array", FakeReply(200, R"({"certificates":{}})"), 30},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh address for each case, so no wait from an earlier case can hide a request.
        const std::string address = "r" + std::to_string(n++) + "@x.org";
        answer(c.reply);
        ASSERT_TRUE(asks(address));
        // The two steps bracket the wait: for 30 seconds the checks fall at 29 and 31, for 600 at
        // 599 and 601.
        clock_->advance(std::chrono::seconds(c.wait - 1));
        EXPECT_FALSE(asks(address));
        clock_->advance(std::chrono::seconds(2));
        EXPECT_TRUE(asks(address));
        clock_->advance(std::chrono::seconds(1000));
    }
    // A transport failure: the server is gone for a moment.
    server_.stop();
    // The server records nothing, yet the attempt counts. It starts the short wait, which the
    // checks at 29 and 31 seconds after the restart confirm.
    EXPECT_TRUE(fetch({"gone@x.org"}).empty());
    ASSERT_TRUE(server_.restart());
    answer(FakeReply(200, R"({"certificates":[]})"));
    clock_->advance(std::chrono::seconds(29));
    EXPECT_FALSE(asks("gone@x.org"));
    clock_->advance(std::chrono::seconds(2));
    EXPECT_TRUE(asks("gone@x.org"));
}

TEST_F(RecipientQueryTest, OnlyValidCertificatesCarryingTheAddressAreStored) {
    Bytes bob = recip_make_cert(dir_.path(), "bob", "/CN=Bob", "email:bob@x.org");
    Bytes stray = recip_make_cert(dir_.path(), "stray", "/CN=Oz", "email:oz@x.org");
    Bytes soon = recip_make_cert(dir_.path(), "soon", "/CN=Sue", "email:sue@x.org", 1);
    // One answer mixes good and bad entries: an address the certificate does not name, broken
    // base64, an address that is no string, and an entry that is no object. Each is dropped by
    // itself; the last entry is well-formed and must still be reached.
    json certs = json::array({delivered("BOB@x.org", bob), delivered("dan@x.org", stray),
                              json{{"email", "sue@x.org"}, {"der", base64_encode(soon) + "=="}},
                              json{{"email", 5}, {"der", base64_encode(stray)}}, json("not an entry"),
                              delivered("sue@x.org", soon)});
    answer(FakeReply(200, json{{"certificates", certs}}.dump()));
    // The clock stands two days on: Sue's certificate has ended by then.
    auto later = std::make_shared<platform::TestClock>(std::chrono::system_clock::now() + std::chrono::hours(48));
    // The store's clock is the wall clock that validity is judged by, separate from clock_, which
    // measures the waits. Two days exceed Sue's one day but not Bob's 30.
    state_->store->clock = later;
    ASSERT_EQ(fetch({"bob@x.org", "dan@x.org", "sue@x.org"}).size(), 1u);
    EXPECT_TRUE(stored(bob, "bob@x.org"));
    EXPECT_FALSE(stored(stray, "dan@x.org"));
    EXPECT_FALSE(stored(soon, "sue@x.org"));
    state_->store->clock = std::make_shared<platform::SystemClock>();
    // Passes the 600-second wait. The server's answer is unchanged, so it is the clock set back to
    // the present that lets Sue's certificate in.
    clock_->advance(std::chrono::seconds(601));
    ASSERT_EQ(fetch({"sue@x.org"}).size(), 1u);
    EXPECT_TRUE(stored(soon, "sue@x.org"));

    // With no account active the question is still asked, but nothing is kept.
    Bytes ann = recip_make_cert(dir_.path(), "ann", "/CN=Ann", "email:ann@x.org");
    answer(FakeReply(200, json{{"certificates", {delivered("ann@x.org", ann)}}}.dump()));
    EXPECT_TRUE(store::activate_store_account(*state_->store, ""));
    EXPECT_EQ(fetch({"ann@x.org"}).size(), 1u);
    // The first account is made active again before looking, because stored() reads the active
    // account's rows.
    EXPECT_TRUE(store::activate_store_account(*state_->store, kAccount));
    EXPECT_FALSE(stored(ann, "ann@x.org"));

    // A session switch while the answer comes stores nothing and lets the address be asked again soon.
    server_.route("POST", "/api/app/recipient-certs", [&](const test::RecordedRequest&) {
        // Raising the generation inside the handler places the switch after the request was sent
        // and before its answer is processed.
        gate::next_session_generation(*state_->gate);
        return FakeReply(200, json{{"certificates", {delivered("ann@x.org", ann)}}}.dump());
    });
    clock_->advance(std::chrono::seconds(601));
    EXPECT_TRUE(asks("ann@x.org"));
    EXPECT_FALSE(stored(ann, "ann@x.org"));
    // 31 seconds are enough although the server answered 200 with a list: an answer that falls
    // into a session switch gets the short wait, not the 600 seconds.
    clock_->advance(std::chrono::seconds(31));
    EXPECT_TRUE(asks("ann@x.org"));
}

TEST_F(RecipientQueryTest, CertificateCheckCommand) {
    Bytes bob = recip_make_cert(dir_.path(), "bob", "/CN=Bob", "email:bob@x.org");
    answer(FakeReply(200, json{{"certificates", {delivered("bob@x.org", bob)}}}.dump()));
    // Counts all requests since the test began, so the 0 below covers three commands together and
    // the 1 the fourth as well.
    auto requests = [&] { return server_.requests_to("/api/app/recipient-certs").size(); };

    // A private account has no server to ask; "to" as address objects gives no addresses.
    EXPECT_EQ(command("/app/certs/check", {{"from", "me@x.org"}, {"to", {"bob@x.org"}}, {"accountId", "ext:1"}}),
              (json{{"own", false}, {"missing", {"bob@x.org"}}}));
    EXPECT_EQ(command("/app/certs/check", {{"from", "me@x.org"}, {"to", {{{"email", "bob@x.org"}}}}}),
              (json{{"own", false}, {"missing", json::array()}}));
    EXPECT_EQ(command("/app/certs/check", {{"from", "me@x.org"}}), (json{{"own", false}, {"missing", json::array()}}));
    EXPECT_EQ(requests(), 0u);

    // The number in "to" is dropped and the other two addresses go out in one request. Bob's
    // certificate arrives and is stored before the missing ones are worked out, so only nobody
    // remains.
    EXPECT_EQ(command("/app/certs/check", {{"from", "me@x.org"}, {"to", {"bob@x.org", 3, "nobody@x.org"}}}),
              (json{{"own", false}, {"missing", {"nobody@x.org"}}}));
    EXPECT_EQ(requests(), 1u);

    // The sender signs with an own certificate it can sign with (not one with an EC key, nor one
    // without its key) or, without one, an own secret OpenPGP key.
    Bytes me = recip_make_cert(dir_.path(), "me", "/CN=Me", "email:me@x.org");
    OwnCert own;
    // The key is left empty at first: a certificate alone can be encrypted to, but cannot sign.
    own.cert = me;
    EXPECT_TRUE(store::save_own_cert(*state_->store, cert_summary(me)->fingerprint, "me@x.org", own_cert_to_json_bytes(own)));
    EXPECT_EQ(command("/app/certs/check", {{"from", "ME@x.org"}})["own"], false);
    // Now the key is there, but it is a P-256 key, and an own certificate counts for sending only
    // with an RSA key.
    own.key = recip_p8(dir_.path() / "me.key");
    EXPECT_TRUE(store::save_own_cert(*state_->store, cert_summary(me)->fingerprint, "me@x.org", own_cert_to_json_bytes(own)));
    EXPECT_EQ(command("/app/certs/check", {{"from", "ME@x.org"}})["own"], false);
    auto made = run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             (dir_.path() / "mersa.key").string(), "-subj", "/CN=Me", "-addext",
                             "subjectAltName=email:me@x.org", "-days", "30", "-outform", "DER", "-out",
                             (dir_.path() / "mersa.der").string()});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    own.cert = to_bytes(read_file(dir_.path() / "mersa.der"));
    own.key = recip_p8(dir_.path() / "mersa.key");
    // The RSA certificate has another fingerprint, so it is filed beside the EC one. The sender
    // counts as soon as one of the rows for the address can sign.
    EXPECT_TRUE(store::save_own_cert(*state_->store, cert_summary(own.cert)->fingerprint, "me@x.org", own_cert_to_json_bytes(own)));
    EXPECT_EQ(command("/app/certs/check", {{"from", "ME@x.org"}})["own"], true);
    // A secret key that cannot sign now is not the sender's own: its signed send would fail.
    for (const char* unable : {"olaf", "nina"}) {
        // Both keys are read with an empty password, so a failing unlock is not what rules them
        // out.
        auto key = read_pgp_key(fixture_text(std::string(unable) + ".sec.asc"), "");
        ASSERT_TRUE(key) << unable;
        EXPECT_TRUE(store::save_pgp_key(*state_->store, key->fingerprint, key->email, true, stored_key_to_json_bytes(key->key)));
        EXPECT_EQ(command("/app/certs/check", {{"from", std::string(unable) + "@example.org"}})["own"], false) << unable;
    }
    auto carol = read_pgp_key(fixture_text("carol.sec.asc"), "");
    ASSERT_TRUE(carol);
    EXPECT_TRUE(store::save_pgp_key(*state_->store, carol->fingerprint, carol->email, true, stored_key_to_json_bytes(carol->key)));
    EXPECT_EQ(command("/app/certs/check", {{"from", "carol@example.org"}})["own"], true);
    // A sender that is no string gives false with status 200, which command() checks, instead of
    // an error.
    EXPECT_EQ(command("/app/certs/check", {{"from", 7}})["own"], false);
}

}  // namespace
