// "/app/smime/send" over a real store and the local API's real roads: the fake server for the user's
// own account (and its offline outbox once it is gone), dovecot and aiosmtpd for a private account.
// What the program protected is read back by openssl and gpg.
#include <gtest/gtest.h>

#include "api/commands.h"
#include "api/local_api.h"
#include "bridge/private_mailboxes.h"
#include "../certs/fixtures.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "fakes/fake_server_state.h"
#include "fakes/varnelo_server.h"
#include "gate/gate.h"
#include "platform/credentials.h"
#include "bridge/private/private_peers.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/pgp_key.h"
#include "secure/send/secure_send.h"
#include "smime_fixtures.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/offline_store.h"
#include "store/outbox.h"
#include "store/secure_rows.h"
#include "store/vault.h"

namespace vn::secure {
namespace {

// An own identity made by openssl: a self-signed certificate (RSA, or P-256 with `ec`) for the address
// and its PKCS#8 key.
OwnCert ss_make_identity(const std::filesystem::path& dir, const std::string& address, bool ec = false) {
    // The three files are named after the address, so a second identity for the same address in
    // the same directory overwrites the first.
    const auto key = dir / (address + ".key"), der = dir / (address + ".der"), p8 = dir / (address + ".p8");
    std::vector<std::string> argv{"openssl", "req", "-x509", "-newkey", ec ? "ec" : "rsa:2048", "-nodes", "-keyout",
                                  key.string(), "-subj", "/CN=" + address, "-addext",
                                  "subjectAltName=email:" + address, "-days", "30", "-outform", "DER", "-out",
                                  der.string()};
    // Position 5 is "-nodes" (openssl, req, -x509, -newkey, ec come before it), so the curve lands
    // right behind "ec". Adding an argument earlier in the list shifts this index.
    if (ec) argv.insert(argv.begin() + 5, {"-pkeyopt", "ec_paramgen_curve:P-256"});
    auto made = test::run_process(argv);
    EXPECT_EQ(made.exit_code, 0) << made.out;
    // "-outform DER" above covers the certificate only; openssl req writes the key as PEM. This
    // step turns it into unencrypted DER PKCS#8, the form that own.key takes here.
    auto converted = test::run_process(
        {"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", key.string(), "-outform", "DER", "-out", p8.string()});
    EXPECT_EQ(converted.exit_code, 0) << converted.out;
    OwnCert own;
    own.cert = to_bytes(test::read_file(der));
    own.key = to_bytes(test::read_file(p8));
    return own;
}

// The row's fingerprint and address are read from the certificate itself, so they cannot differ
// from it. A failed ASSERT leaves only this helper; the calling test runs on.
void ss_save_own(store::OfflineStore& db, const OwnCert& own) {
    auto s = cert_summary(own.cert);
    ASSERT_TRUE(s);
    EXPECT_TRUE(store::save_own_cert(db, s->fingerprint, s->email, own_cert_to_json_bytes(own)));
}

// The password is used to read the key, and an empty one is passed for keys that need none.
// info->secret goes into the row too, so one table holds the senders' secret keys and the public
// keys of recipients.
void ss_save_key(store::OfflineStore& db, const std::string& armored, const std::string& password) {
    auto info = read_pgp_key(armored, password);
    ASSERT_TRUE(info);
    ASSERT_TRUE(store::save_pgp_key(db, info->fingerprint, info->email, info->secret, stored_key_to_json_bytes(info->key)));
}

// The certificate has to carry an email address, because that address is what the row is saved
// under. The row also belongs to one account, so a test must pass the account it later sends from.
void ss_save_peer(store::OfflineStore& db, const std::string& account, const std::string& file) {
    Bytes der = test::smime_fixture(file);
    auto s = cert_summary(der);
    ASSERT_TRUE(s);
    EXPECT_TRUE(store::save_peer_cert(db, account, s->fingerprint, *s->email, der));
}

// The CMS content of a message, opened by openssl with the recipient's certificate and key.
test::ProcessResult ss_openssl_decrypt(const test::TempDir& dir, const std::string& message, const std::string& who) {
    // Each call overwrites in.eml in the given directory. `who` picks a matching .pem and .key
    // pair from the fixtures, so only identities made there can be tried, not those of
    // ss_make_identity.
    test::write_file(dir / "in.eml", message);
    const auto& f = test::smime_fixtures();
    return test::run_process({"openssl", "cms", "-decrypt", "-in", (dir / "in.eml").string(), "-recip",
                              (f / (who + ".pem")).string(), "-inkey", (f / (who + ".key")).string()});
}

// The OpenPGP keys of make_send_keys.sh, made once for the build.
const std::filesystem::path& ss_pgp_home() {
    // The directory is declared before `made` because the script writes into it. Both are statics:
    // the script is started by the first caller only, and the keys stay until the program ends. A
    // failed script is reported in that first test and not run again.
    static test::TempDir dir;
    static const bool made = [] {
        auto r = test::make_fixtures_once(test::source_dir() / "secure" / "smime" / "make_send_keys.sh", dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return true;
    }();
    (void)made;
    return dir.path();
}

// Builds the email object of a send request with one text part, whose partId "t" points into
// bodyValues. Keys in `more` replace those of the same name at the top level, so a "to" given
// there would replace the list and not extend it.
json ss_email(const std::string& from, json to, json more = json::object()) {
    json e{{"from", {{{"email", from}, {"name", "Absender"}}}},
           {"to", std::move(to)},
           {"subject", "Vertraulich"},
           {"textBody", {{{"partId", "t"}}}},
           {"bodyValues", {{"t", {{"value", "Geheimer Inhalt"}}}}}};
    // with({}) in FailuresInTheirOrder hands over a null value, as empty braces make a null json.
    // update() throws on anything but an object, hence the check.
    if (more.is_object()) e.update(more);
    return e;
}

json ss_addresses(std::initializer_list<const char*> list) {
    // Starting from an array keeps an empty list as [] where a default json would be null.
    json out = json::array();
    for (const char* a : list) out.push_back(json{{"email", a}});
    return out;
}

// Senders: alice (own certificate only), pia (own OpenPGP key, and an own identity with an EC key, which
// no message can be protected with), quinn (both), ecme (the EC identity only). Recipients: bob
// (certificate only), rex (key only), eve (a certificate the system distrusts), dave (a key without any
// usable encryption subkey), carol (certificate only).
class SecureSendTest : public ::testing::Test {
protected:
    // The trust engine is set first, since the tests' verdicts on eve's and the other certificates
    // depend on it. Then come the store rows, and last the server's standard replies, which single
    // tests replace by calling reply() again.
    void SetUp() override {
        test::use_fixture_chain_engine();
        state_ = test::state_on_fake_server(server_, dir_.path());
        ASSERT_TRUE(state_);
        auto& db = *state_->store;
        // The peer certificates below are saved under this same account string.
        EXPECT_TRUE(store::activate_store_account(db, kAccount));

        OwnCert alice;
        alice.cert = test::smime_fixture("alice.der");
        alice.key = test::smime_fixture("alice.p8");
        ss_save_own(db, alice);
        ss_save_own(db, ss_make_identity(dir_.path(), "quinn@example.org"));
        ss_save_own(db, ss_make_identity(dir_.path(), "pia@example.org", true));
        ss_save_own(db, ss_make_identity(dir_.path(), "ecme@example.org", true));
        // For pia and quinn the secret keys are stored, each read with its own password; for rex
        // there is only the public key, so rex can receive but not sign. Dave's key comes from the
        // certificate tests' fixtures, not from make_send_keys.sh.
        const auto& keys = ss_pgp_home();
        ss_save_key(db, test::read_file(keys / "pia.sec.asc"), "pw-pia");
        ss_save_key(db, test::read_file(keys / "quinn.sec.asc"), "pw-quinn");
        ss_save_key(db, test::read_file(keys / "rex.pub.asc"), "");
        ss_save_key(db, test::fixture_text("dave.sec.asc"), "");
        for (const char* c : {"bob.der", "eve.der", "carol.der"}) ss_save_peer(db, kAccount, c);
        // A valid certificate whose EC key the enveloped data cannot send a content key to.
        OwnCert ec = ss_make_identity(dir_.path(), "ec@example.org", true);
        // This certificate is made on the spot and is no fixture file, so ss_save_peer cannot load
        // it.
        EXPECT_TRUE(store::save_peer_cert(db, kAccount, cert_summary(ec.cert)->fingerprint, "ec@example.org", ec.cert));

        // The empty list means that the server adds no certificate: whether a recipient counts as
        // certified is decided by the rows stored above.
        server_.reply("POST", "/api/app/recipient-certs", test::FakeReply(200, R"({"certificates":[]})"));
        server_.reply("POST", "/api/upload", test::FakeReply(200, R"({"blobId":"up-1","size":1})"));
        server_.reply("POST", "/api/jmap", test::FakeReply(200, kSubmitted));
    }
    // Runs before the members are destroyed, so the runtime is shut down while state_, the
    // directory and the server still exist.
    void TearDown() override { runtime_.shutdown(); }

    // Refusals come with status 200 as well; success or failure stands in "ok" and "error" of the
    // body. A body that is not JSON becomes the string "unparsable", which matches none of the
    // expected objects.
    json send(const json& body) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", "/app/smime/send", to_bytes(body.dump())));
        EXPECT_EQ(answer.status, 200);
        return parse_json(to_string(answer.body)).value_or(json("unparsable"));
    }
    // The newest upload since the last clear_requests(), or an empty string if there was none.
    // MethodChoice relies on the empty string to show that a refused message was never uploaded.
    std::string uploaded() {
        auto ups = server_.requests_to("/api/upload");
        return ups.empty() ? std::string() : ups.back().body;
    }
    std::size_t asked() { return server_.requests_to("/api/app/recipient-certs").size(); }

    static constexpr const char* kAccount = "https://mail.example/|me";
    // Answers both calls of the batch. The creation ids "i" and "s" have to be the ones the
    // program uses in its request, see the expected batch in SignedAndEncryptedThroughTheServer.
    static constexpr const char* kSubmitted =
        R"({"methodResponses":[["Email/import",{"accountId":"u1","created":{"i":{"id":"M1"}}},"i"],)"
        R"(["EmailSubmission/set",{"accountId":"u1","created":{"s":{"id":"S1"}}},"s"]]})";
    // Members are destroyed in reverse order, so the server, declared first, outlives the runtime
    // and the state that talk to it.
    test::FakeVarneloServer server_{test::FakeVarneloServer::Options{.check_dpop = false}};
    test::TempDir dir_;
    Runtime runtime_{1, 1};
    std::shared_ptr<State> state_;
};

TEST_F(SecureSendTest, MethodChoice) {
    const json ok{{"ok", true}, {"queued", false}};
    // Arrays compare in order, so the list has to name the addresses in the order the program
    // reports them: "to" before "cc", as first met.
    auto missing = [](std::vector<std::string> list) {
        return json{{"ok", false}, {"error", "missing"}, {"missing", list}};
    };
    const json no_certificate{{"ok", false}, {"error", "no_certificate"}};
    struct Case {
        const char* name;
        json body;
        json answer;
        const char* content_type;  // of the uploaded message, when it is sent
    };
    // In the spelling case, "to" holds rex and bob, "cc" holds Rex and rex. Bob has a certificate
    // and drops out, the second rex repeats the first exactly, and Rex differs in case, which
    // leaves rex and Rex. A case with a refusal has nullptr as its content type.
    const std::vector<Case> cases = {
        {"plain through S/MIME's reassembly", {{"email", ss_email("alice@example.org", ss_addresses({"bob@example.org"}))}},
         ok, "text/plain"},
        {"plain through OpenPGP's reassembly", {{"email", ss_email("pia@example.org", ss_addresses({"bob@example.org"}))}},
         ok, "text/plain"},
        {"no own identity", {{"email", ss_email("nobody@example.org", ss_addresses({"bob@example.org"}))}, {"sign", true}},
         no_certificate, nullptr},
        {"no sender", {{"email", json{{"to", ss_addresses({"bob@example.org"})}}}}, no_certificate, nullptr},
        // An own identity that cannot sign counts as missing: the sender's OpenPGP key signs, and
        // without one there is nothing to sign with.
        {"an own EC identity is passed over for the OpenPGP key",
         {{"sign", true}, {"email", ss_email("pia@example.org", ss_addresses({"bob@example.org"}))}}, ok,
         "multipart/signed; micalg=pgp-sha256"},
        {"an own EC identity alone",
         {{"sign", true}, {"email", ss_email("ecme@example.org", ss_addresses({"bob@example.org"}))}}, no_certificate,
         nullptr},
        {"S/MIME only: the keyed recipient is missing, each spelling once",
         {{"encrypt", true},
          {"email", ss_email("alice@example.org", ss_addresses({"rex@example.org", "bob@example.org"}),
                             {{"cc", ss_addresses({"Rex@example.org", "rex@example.org"})}})}},
         missing({"rex@example.org", "Rex@example.org"}), nullptr},
        {"everyone keyed, one uncertified: OpenPGP",
         {{"encrypt", true}, {"email", ss_email("quinn@example.org", ss_addresses({"rex@example.org", "pia@example.org"}))}},
         ok, "multipart/encrypted"},
        {"one keyless recipient: S/MIME, the uncertified is missing",
         {{"encrypt", true}, {"email", ss_email("quinn@example.org", ss_addresses({"rex@example.org", "bob@example.org"}))}},
         missing({"rex@example.org"}), nullptr},
        {"no own certificate: OpenPGP, the keyless is missing",
         {{"encrypt", true}, {"email", ss_email("pia@example.org", ss_addresses({"bob@example.org", "rex@example.org"}))}},
         missing({"bob@example.org"}), nullptr},
        {"everyone certified: S/MIME",
         {{"encrypt", true}, {"email", ss_email("quinn@example.org", ss_addresses({"bob@example.org"}))}}, ok,
         "application/pkcs7-mime"},
        {"a distrusted certificate is none",
         {{"encrypt", true}, {"email", ss_email("alice@example.org", ss_addresses({"eve@example.org"}))}},
         missing({"eve@example.org"}), nullptr},
        {"a certificate without an RSA key is none",
         {{"encrypt", true},
          {"email", ss_email("alice@example.org", ss_addresses({"bob@example.org", "ec@example.org"}))}},
         missing({"ec@example.org"}), nullptr},
        // Found, but without an encryption subkey that is neither expired nor revoked.
        {"a key that cannot take encryption is none",
         {{"encrypt", true},
          {"email", ss_email("pia@example.org", ss_addresses({"rex@example.org"}),
                             {{"bcc", ss_addresses({"dave@example.org"})}})}},
         missing({"dave@example.org"}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, uploaded() would return the message of an earlier case when the current
        // one is refused.
        server_.clear_requests();
        EXPECT_EQ(send(c.body), c.answer);
        std::string message = uploaded();
        if (!c.content_type) {
            EXPECT_TRUE(message.empty()) << "nothing is uploaded";
            continue;
        }
        // The extra header and the MIME version stand above the (protected) content's headers.
        auto head = message.find("X-Varnelo-Client: app/1.0.2\r\nX-Varnelo-Disclaimer: skip\r\nMIME-Version: 1.0\r\n");
        // Only the beginning of the value is compared, so "text/plain" also matches when
        // parameters such as a charset follow. The three lines searched for above are one string,
        // so they must be adjacent and in that order.
        auto type = message.find(std::string("Content-Type: ") + c.content_type);
        EXPECT_NE(head, std::string::npos) << message.substr(0, 600);
        EXPECT_LT(head, type) << message.substr(0, 600);
    }
}

// One message is followed all the way: the question for certificates, the upload, the decryption
// by each reader and the batch that files and submits it. Bob is named in two spellings to show
// where they are merged and where they are kept.
TEST_F(SecureSendTest, SignedAndEncryptedThroughTheServer) {
    json body{{"sign", true},
              {"encrypt", true},
              {"sentId", "sent-box"},
              {"identityId", "id-1"},
              {"email", ss_email("alice@example.org", ss_addresses({"bob@example.org"}),
                                 {{"cc", ss_addresses({"BOB@example.org"})}, {"bcc", ss_addresses({"carol@example.org"})}})}};
    EXPECT_EQ(send(body), (json{{"ok", true}, {"queued", false}}));

    auto certs = server_.requests_to("/api/app/recipient-certs");
    // The question folds case and drops repeats: bob, BOB and carol become two addresses. The
    // sender is not asked about, although the message is encrypted to her too.
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(parse_json(certs[0].body).value_or(json())["emails"],
              (json{"bob@example.org", "carol@example.org"}));

    auto ups = server_.requests_to("/api/upload");
    ASSERT_EQ(ups.size(), 1u);
    // The request has no accountId, so the target has no "?account=" part; AccountIds covers the
    // other form.
    EXPECT_EQ(ups[0].target, "/api/upload");
    EXPECT_EQ(ups[0].header("content-type"), "message/rfc822");
    const std::string message = ups[0].body;
    // Carol is a Bcc recipient: she may appear in the envelope checked below, but no header may
    // tell the others about her.
    EXPECT_EQ(message.find("Bcc:"), std::string::npos);
    EXPECT_EQ(message.find("Geheimer Inhalt"), std::string::npos);

    // Every recipient and the sender open it; the content is alice's signature over the text.
    test::TempDir work;
    for (const char* who : {"bob", "carol", "alice"}) {
        auto opened = ss_openssl_decrypt(work, message, who);
        ASSERT_EQ(opened.exit_code, 0) << who << ": " << opened.out;
        EXPECT_NE(opened.out.find("application/pkcs7-signature"), std::string::npos) << who;
        // The decrypted content is the same for each reader, so its signature is verified once,
        // with bob's copy. The check uses alice's root, ownca.pem, as the trust anchor.
        if (std::string_view(who) != "bob") continue;
        test::write_file(work / "signed.eml", opened.out);
        auto verified = test::run_process({"openssl", "cms", "-verify", "-in", (work / "signed.eml").string(), "-CAfile",
                                           (test::smime_fixtures() / "ownca.pem").string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.out;
        EXPECT_NE(verified.out.find("Geheimer Inhalt"), std::string::npos) << verified.out;
    }
    // Bob is named twice: two recipient entries of his, next to carol's and alice's.
    test::write_file(work / "in.eml", message);
    // openssl prints one "d.ktri" for each recipient that gets the content key by key transport,
    // and grep -c counts the lines: bob, BOB, carol and the sender alice make 4.
    auto parsed = test::run_process(
        {"bash", "-c", "openssl cms -cmsout -print -in " + (work / "in.eml").string() + " | grep -c 'd.ktri'"});
    EXPECT_EQ(parsed.out, "4\n");

    auto jmap = server_.requests_to("/api/jmap");
    // Import and submission travel in one request. They have to, because "#i" in the submission
    // refers to the email that the import of the same batch creates.
    ASSERT_EQ(jmap.size(), 1u);
    EXPECT_EQ(jmap[0].header("content-type"), "application/json");
    // Unlike the question for certificates, the envelope keeps both spellings of bob, in the order
    // to, cc, bcc.
    json rcpt = ss_addresses({"bob@example.org", "BOB@example.org", "carol@example.org"});
    // The whole body is compared, so an additional key fails the test. "up-1" is the blobId of the
    // upload reply, "sent-box" and "id-1" come from the request, and there is no accountId because
    // the request named none.
    json expected{
        {"calls",
         {{"Email/import",
           {{"emails", {{"i", {{"blobId", "up-1"}, {"mailboxIds", {{"sent-box", true}}}, {"keywords", {{"$seen", true}}}}}}}},
           "i"},
          {"EmailSubmission/set",
           {{"create",
             {{"s",
               {{"identityId", "id-1"},
                {"emailId", "#i"},
                {"envelope", {{"mailFrom", {{"email", "alice@example.org"}}}, {"rcptTo", rcpt}}}}}}}},
           "s"}}},
        {"summary", {{"subject", "Vertraulich"}, {"to", {"bob@example.org", "BOB@example.org", "carol@example.org"}}}}};
    EXPECT_EQ(parse_json(jmap[0].body).value_or(json()), expected);
}

TEST_F(SecureSendTest, OpenPgpSignedAndEncrypted) {
    json body{{"sign", true},
              {"encrypt", true},
              {"email", ss_email("pia@example.org", ss_addresses({"rex@example.org"}))}};
    ASSERT_EQ(send(body), (json{{"ok", true}, {"queued", false}}));
    const std::string message = uploaded();
    EXPECT_NE(message.find("Content-Type: multipart/encrypted"), std::string::npos) << message.substr(0, 600);
    EXPECT_EQ(message.find("Geheimer Inhalt"), std::string::npos);
    // The armored block is cut out of the MIME message, so that gpg reads only the OpenPGP data.
    auto begin = message.find("-----BEGIN PGP MESSAGE-----");
    auto end = message.find("-----END PGP MESSAGE-----");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    test::TempDir work;
    // The end line "-----END PGP MESSAGE-----" has 25 characters; adding them keeps it in the cut.
    test::write_file(work / "msg.asc", message.substr(begin, end + 25 - begin));
    // One session key packet for rex and one for the sender herself; each opens it with her key alone.
    auto packets = test::run_process({"bash", "-c", "gpg --list-packets --batch \"$1\" 2>/dev/null | grep -c '^:pubkey enc packet:'",
                                      "packets", (work / "msg.asc").string()});
    // grep -c prints the count with a line end. More than 2 would mean that somebody besides rex
    // and the sender can open the message.
    EXPECT_EQ(packets.out, "2\n");
    for (const char* who : {"rex", "pia"}) {
        // Each home directory is used with the passphrase of its own owner, "pw-rex" or "pw-pia".
        // Loopback mode lets gpg take it from the command line and not ask for it, which would
        // block an unattended run.
        const std::string home = (ss_pgp_home() / (std::string("only-") + who)).string();
        auto opened = test::run_process({"gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback",
                                         "--passphrase", std::string("pw-") + who, "--decrypt",
                                         (work / "msg.asc").string()});
        // gpg starts an agent for each home directory, which would outlive the test. It is stopped
        // before the ASSERT, so that a failed decryption does not leave it running.
        test::run_process({"gpgconf", "--homedir", home, "--kill", "gpg-agent"});
        ASSERT_EQ(opened.exit_code, 0) << who << ": " << opened.out;
        EXPECT_NE(opened.out.find("application/pgp-signature"), std::string::npos) << opened.out;
        EXPECT_NE(opened.out.find("Geheimer Inhalt"), std::string::npos) << opened.out;
    }
}

// Each step gets past the failure of the one before and meets the next: missing certificate,
// attachment, build, upload, refusal by the server, server error, and at last success. The replies
// are replaced on the way, so the order of the steps matters.
TEST_F(SecureSendTest, FailuresInTheirOrder) {
    server_.reply("GET", "/api/blob/gone", test::FakeReply(404, "{}"));
    server_.reply("GET", "/api/blob/doc", test::FakeReply(200, "Anhang-Bytes"));
    // Signs from alice to bob, who has a certificate, so that nothing but the change under test
    // can fail. Encryption is off unless asked for.
    auto with = [](json more, bool encrypt = false) {
        return json{{"sign", true}, {"encrypt", encrypt},
                    {"email", ss_email("alice@example.org", ss_addresses({"bob@example.org"}), std::move(more))}};
    };
    const json lost = {{"attachments", {{{"blobId", "gone"}, {"type", "text/plain"}, {"name", "a.txt"}}}}};
    // Missing comes before any attachment is fetched.
    json to_rex = with(lost, true);
    // Alice can only use S/MIME and rex has no certificate, so this request has two faults at
    // once: the recipient and the lost attachment. The answer shows which is found first.
    to_rex["email"]["to"] = ss_addresses({"rex@example.org"});
    EXPECT_EQ(send(to_rex), (json{{"ok", false}, {"error", "missing"}, {"missing", {"rex@example.org"}}}));
    EXPECT_TRUE(server_.requests_to("/api/blob/gone").empty());

    EXPECT_EQ(send(with(lost)), (json{{"ok", false}, {"error", "attachment"}}));
    // An attachment without a blobId cannot be fetched at all, so the error is "build" and not
    // "attachment".
    EXPECT_EQ(send(with({{"attachments", {{{"type", "text/plain"}, {"name", "a.txt"}}}}})),
              (json{{"ok", false}, {"error", "build"}, {"detail", "Anhang ohne Kennung"}}));
    EXPECT_TRUE(server_.requests_to("/api/upload").empty());

    // Status 200 alone does not make an upload succeed: without a "blobId" in the reply there is
    // nothing the import could refer to.
    server_.reply("POST", "/api/upload", test::FakeReply(200, R"({"id":"x"})"));
    EXPECT_EQ(send(with({})), (json{{"ok", false}, {"error", "upload"}}));
    // The upload works again from here on, so the next two failures come from the batch. The first
    // is a 200 whose import lists the email under notCreated.
    server_.reply("POST", "/api/upload", test::FakeReply(200, R"({"blobId":"up-2"})"));
    server_.reply("POST", "/api/jmap",
                  test::FakeReply(200, R"({"methodResponses":[["Email/import",)"
                                       R"({"notCreated":{"i":{"type":"overQuota","description":"voll"}}},"i"]]})"));
    auto refused = send(with({}));
    EXPECT_EQ(refused["error"], "refused") << refused;
    // Only the server's description is looked for, so the detail may hold more text around it.
    EXPECT_NE(refused.value("detail", "").find("voll"), std::string::npos) << refused;
    server_.reply("POST", "/api/jmap", test::FakeReply(500, "{}"));
    EXPECT_EQ(send(with({})), (json{{"ok", false}, {"error", "server"}}));

    // A served attachment travels inside the signature.
    server_.reply("POST", "/api/jmap", test::FakeReply(200, kSubmitted));
    json doc = {{"attachments", {{{"blobId", "doc"}, {"type", "application/pdf"}, {"name", "a.pdf"}}}}};
    EXPECT_EQ(send(with(doc)), (json{{"ok", true}, {"queued", false}}));
    // The message is signed but not encrypted, so the attachment can be found in it. Its 12 bytes
    // make 16 base64 characters without padding, short enough not to be broken across lines.
    EXPECT_NE(uploaded().find(base64_encode(std::string_view("Anhang-Bytes"))), std::string::npos);
}

TEST_F(SecureSendTest, AccountIds) {
    json body{{"encrypt", true}, {"email", ss_email("alice@example.org", ss_addresses({"bob@example.org"}))}};
    // Only the exact prefix "ext:" names a private account; these go to the server, with the question first.
    for (const char* id : {"ext", "EXT:1"}) {
        SCOPED_TRACE(id);
        server_.clear_requests();
        // The answers about recipients are remembered in the state. Bob is the recipient in both
        // rounds, so without clearing them the second would not ask again and asked() would be 0.
        state_->recipient_queries.with([](RecipientQueries& q) { q.clear(); });
        body["accountId"] = id;
        EXPECT_EQ(send(body), (json{{"ok", true}, {"queued", false}}));
        EXPECT_EQ(asked(), 1u);
        auto ups = server_.requests_to("/api/upload");
        ASSERT_EQ(ups.size(), 1u);
        // The id is percent-encoded in the query, so ":" becomes "%3A", while the JSON of the
        // batch carries it unchanged.
        EXPECT_EQ(ups[0].target, std::string("/api/upload?account=") + (std::string_view(id) == "ext" ? "ext" : "EXT%3A1"));
        EXPECT_NE(ups[0].body.find("X-Varnelo-Client: app/1.0.2\r\n"), std::string::npos);
        EXPECT_EQ(parse_json(server_.requests_to("/api/jmap").at(0).body).value_or(json())["accountId"], id);
    }

    // A private account: no question to the server and no extra header; the upload names the account.
    server_.clear_requests();
    std::vector<ApiRequest> seen;
    // Records each request and then passes it on to the real local API. The copy is stored before
    // the request is moved away. `seen` is captured by reference, which holds because block_on
    // waits for the coroutine to finish.
    LocalRoad road = [&seen](ApiRequest request) -> asio::awaitable<ApiResponse> {
        seen.push_back(request);
        co_return co_await handle_local_request(std::move(request));
    };
    // The message has no attachments, so this road has nothing to deliver.
    BlobRoad blobs = [](std::shared_ptr<State>, std::string) -> asio::awaitable<std::optional<Bytes>> {
        co_return std::nullopt;
    };
    body["accountId"] = "ext:7";
    // No such private account here: the local API keeps the message as it keeps any it cannot hand on.
    EXPECT_EQ(block_on(runtime_, secure_send(state_, body, road, blobs)), (json{{"ok", true}, {"queued", true}}));
    EXPECT_EQ(asked(), 0u);
    // Stronger than the count of questions: the fake server got no request of any kind.
    EXPECT_TRUE(server_.requests().empty());
    // The upload comes first, then the batch that uses its blob. The account stands in the query
    // of the first and in the JSON body of the second.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path_and_query, "/api/upload?account=ext%3A7");
    EXPECT_EQ(seen[0].path, "/api/upload");
    EXPECT_EQ(seen[1].path_and_query, "/api/jmap");
    EXPECT_EQ(parse_json(to_string(seen[1].body)).value_or(json())["accountId"], "ext:7");
    const std::string message = to_string(seen[0].body);
    // The common beginning of both extra headers is searched for, so neither may be present.
    EXPECT_EQ(message.find("X-Varnelo"), std::string::npos);
    EXPECT_NE(message.find("MIME-Version: 1.0\r\n"), std::string::npos);
    EXPECT_NE(message.find("Content-Type: application/pkcs7-mime"), std::string::npos);
}

// With the server gone, neither the question for certificates nor the upload can be answered
// there. Bob's stored certificate is enough to encrypt, and the answer is still ok, with "queued"
// telling that the message waits.
TEST_F(SecureSendTest, QueuedInTheOutboxWhileTheServerIsDown) {
    server_.stop();
    json body{{"sign", true},
              {"encrypt", true},
              {"email", ss_email("alice@example.org", ss_addresses({"bob@example.org"}))}};
    EXPECT_EQ(send(body), (json{{"ok", true}, {"queued", true}}));
    auto rows = store::outbox_entries(*state_->store);
    ASSERT_EQ(rows.size(), 1u);
    // The message itself is encrypted, but its outbox row still names the subject and the
    // recipients in readable form.
    EXPECT_EQ(rows[0].subject, "Vertraulich");
    EXPECT_EQ(rows[0].to, (std::vector<std::string>{"bob@example.org"}));
    ASSERT_TRUE(server_.restart());
}

// A private account on dovecot and aiosmtpd: the protected message leaves once by SMTP with the
// envelope of the batch.
class SecureSendPrivate : public test::PrivatePeersTest {
protected:
    // The address has to match the identity and the "from" of the test below.
    SecureSendPrivate() : PrivatePeersTest("send@example.test", "senden-42") {}
};

TEST_F(SecureSendPrivate, EncryptedMessageLeavesBySmtp) {
    test::use_fixture_chain_engine();
    add_account();
    // A failed ASSERT inside add_account() ends only that function, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    ss_save_own(*store_, ss_make_identity(dir_.path(), "send@example.test"));
    // The rows are stored under the key "k1", while the request names the account "ext:1". For a
    // private account the server is not asked, so carol needs a stored certificate just as bob
    // does.
    ss_save_peer(*store_, "k1", "bob.der");
    ss_save_peer(*store_, "k1", "carol.der");

    json body{{"accountId", "ext:1"},
              {"sign", true},
              {"encrypt", true},
              {"sentId", bridge::short_hash_id('b', "Sent")},
              {"identityId", "ext"},
              {"email", ss_email("send@example.test", ss_addresses({"bob@example.org"}),
                                 {{"bcc", ss_addresses({"carol@example.org"})}})}};
    auto answer = block_on(rt_, handle_app_command(state_, "POST", "/app/smime/send", to_bytes(body.dump())));
    // The raw text is compared, so the order of the keys counts as well.
    EXPECT_EQ(test::body_of(answer), R"({"ok":true,"queued":false})");

    std::vector<test::SmtpRecord> sent;
    // Records without a sender are left out, so the count below covers only sessions that got as
    // far as a sender address.
    for (auto& r : smtp_.records())
        if (!r.mail_from.empty()) sent.push_back(std::move(r));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mail_from, "send@example.test");
    // One SMTP transaction serves both recipients; carol is in the envelope although no Bcc header
    // names her.
    EXPECT_EQ(sent[0].rcpt_tos, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
    const std::string& data = sent[0].data;
    EXPECT_EQ(data.find("X-Varnelo"), std::string::npos);
    EXPECT_EQ(data.find("Bcc:"), std::string::npos);
    test::TempDir work;
    // The sender is not tried here: her key was made in dir_, and ss_openssl_decrypt reads keys
    // from the fixtures only.
    for (const char* who : {"bob", "carol"}) {
        auto opened = ss_openssl_decrypt(work, data, who);
        EXPECT_EQ(opened.exit_code, 0) << who << ": " << opened.out;
        EXPECT_NE(opened.out.find("application/pkcs7-signature"), std::string::npos) << who;
    }
}

}  // namespace
}  // namespace vn::secure
