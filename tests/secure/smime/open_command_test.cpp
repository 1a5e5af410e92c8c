// "/app/smime/open" over a real store, with the raw message served by the fake server's blob road: the
// answer's flags and what the store keeps, confirms or forgets of the signer.
#include <gtest/gtest.h>

#include "api/commands.h"
#include "common/runtime.h"
#include "gate/http_client.h"
#include "secure/certs/revocation.h"
#include "secure/open/open_command.h"
#include "secure/open/secure_open.h"
#include "fakes/fake_server_state.h"
#include "fakes/varnelo_server.h"
#include "gate/gate.h"
#include "platform/credentials.h"
#include "secure/certs/cert_summary.h"
#include "smime_fixtures.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/blobs.h"
#include "store/offline_store.h"
#include "store/secure_rows.h"
#include "store/vault.h"

namespace vn::secure {
namespace {

class OpenCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_fixture_chain_engine();
        state_ = test::state_on_fake_server(server_, dir_.path());
        ASSERT_TRUE(state_);
        EXPECT_TRUE(store::activate_store_account(*state_->store, kAccount));
        OwnCert alice = test::alice_own_cert();
        ASSERT_TRUE(store::save_own_cert(*state_->store, cert_summary(alice.cert)->fingerprint, "alice@example.org",
                                         own_cert_to_json_bytes(alice)));
    }
    void TearDown() override { runtime_.shutdown(); }

    void serve(const std::string& id, const std::string& file) {
        server_.reply("GET", "/api/blob/" + id, test::FakeReply(200, to_string(test::smime_fixture(file))));
    }
    json open(const json& body) {
        auto answer = block_on(runtime_, handle_app_command(state_, "POST", "/app/smime/open", to_bytes(body.dump())));
        EXPECT_EQ(answer.status, 200);
        auto parsed = parse_json(to_string(answer.body));
        return parsed ? *parsed : json("unparsable");
    }
    // Whether the account keeps the certificate, and whether it is confirmed.
    std::pair<bool, bool> kept(const std::string& file) {
        Bytes der = test::smime_fixture(file);
        auto rows = store::certs_for_address(*state_->store, cert_summary(der)->email.value_or(""));
        bool saved = std::ranges::any_of(rows, [&](const Bytes& r) { return r == der; });
        auto confirmed = store::confirmed_peer_certs(*state_->store, kAccount);
        return {saved, std::ranges::any_of(confirmed, [&](const Bytes& r) { return r == der; })};
    }

    static constexpr const char* kAccount = "https://mail.example/|user";
    test::FakeVarneloServer server_{test::FakeVarneloServer::Options{.check_dpop = false}};
    test::TempDir dir_;
    Runtime runtime_{1, 1};
    std::shared_ptr<State> state_;
};

TEST_F(OpenCommandTest, SignersAreKeptConfirmedAndForgotten) {
    serve("bob", "signed_bob.eml");
    serve("carol", "signed_carol.eml");
    serve("eve", "signed_eve.eml");
    serve("alice", "signed_alice.eml");
    // Eve was confirmed before the system came to distrust her certificate.
    Bytes eve = test::smime_fixture("eve.der");
    auto eve_fp = cert_summary(eve)->fingerprint;
    EXPECT_TRUE(store::save_peer_cert(*state_->store, kAccount, eve_fp, "eve@example.org", eve));
    EXPECT_TRUE(store::confirm_peer_cert(*state_->store, kAccount, eve_fp));

    struct Step {
        json body;
        const char* flag;  // the one verdict that is true
        const char* cert;
        std::pair<bool, bool> kept_after;
    };
    const std::vector<Step> steps = {
        {{{"blobId", "bob"}, {"from", "Bob@Example.org"}}, "signatureValid", "bob.der", {true, false}},
        {{{"blobId", "carol"}, {"from", "carol@example.org"}}, "signatureUntrusted", "carol.der", {false, false}},
        {{{"blobId", "carol"}, {"from", "other@example.org"}, {"trust", true}}, "signerMismatch", "carol.der", {false, false}},
        {{{"blobId", "carol"}, {"from", "carol@example.org"}, {"trust", true}}, "signatureValid", "carol.der", {true, true}},
        // Confirmed now: trusted without being asked again.
        {{{"blobId", "carol"}, {"from", "carol@example.org"}}, "signatureValid", "carol.der", {true, true}},
        {{{"blobId", "eve"}, {"from", "eve@example.org"}, {"trust", true}}, "signatureDistrusted", "eve.der", {false, false}},
        // An own certificate is never filed as a peer's: no peer row holds its DER.
        {{{"blobId", "alice"}, {"from", "alice@example.org"}, {"trust", true}}, "signatureValid", "alice.der", {false, false}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.body.dump());
        json r = open(s.body);
        ASSERT_TRUE(r.contains("signed")) << r.dump();
        for (const char* f : {"signatureBroken", "signatureDistrusted", "signatureRevoked", "signatureUnknown",
                              "signatureUntrusted", "signatureValid", "signerMismatch"})
            EXPECT_EQ(r.at(f).get<bool>(), std::string_view(f) == s.flag) << f;
        EXPECT_EQ(kept(s.cert), s.kept_after);
    }
    EXPECT_EQ(store::confirmed_peer_certs(*state_->store, kAccount).size(), 1u);  // carol only
}

// Mallory's certificate has no subjectAltName; its common name "Mallory,EMAILADDRESS=ceo@example.org"
// must not make it ceo@'s: not for the signature, not in the store, not for mail to ceo@.
TEST_F(OpenCommandTest, AnEscapedCommaInTheSubjectNamesNobody) {
    serve("mallory", "signed_mallory.eml");
    json r = open({{"blobId", "mallory"}, {"from", "ceo@example.org"}, {"trust", true}});
    EXPECT_EQ(r.at("signerMismatch"), true) << r.dump();
    EXPECT_EQ(r.at("signatureValid"), false) << r.dump();
    r = open({{"blobId", "mallory"}, {"from", "mallory@example.org"}});
    EXPECT_EQ(r.at("signatureValid"), true) << r.dump();

    Bytes der = test::smime_fixture("mallory.der");
    auto holds = [&](const std::string& address) {
        auto rows = store::certs_for_address(*state_->store, address);
        return std::ranges::any_of(rows, [&](const Bytes& row) { return row == der; });
    };
    EXPECT_TRUE(holds("mallory@example.org"));
    EXPECT_FALSE(holds("ceo@example.org"));
    auto check = block_on(runtime_, handle_app_command(state_, "POST", "/app/certs/check",
                                                       to_bytes(json{{"from", "alice@example.org"},
                                                                     {"to", {"ceo@example.org", "mallory@example.org"}}}
                                                                    .dump())));
    EXPECT_EQ(parse_json(to_string(check.body)).value_or(json())["missing"], (json{"ceo@example.org"}));
}

TEST_F(OpenCommandTest, SessionSwitchDuringTheOpenStoresNothing) {
    Bytes raw = test::smime_fixture("signed_carol.eml");
    server_.route("GET", "/api/blob/carol", [this, raw](const test::RecordedRequest&) {
        gate::next_session_generation(*state_->gate);
        return test::FakeReply(200, to_string(raw));
    });
    json r = open({{"blobId", "carol"}, {"from", "carol@example.org"}, {"trust", true}});
    EXPECT_EQ(r.at("signatureUntrusted"), true) << r.dump();
    EXPECT_EQ(kept("carol.der"), std::make_pair(false, false));
}

// The server's blob road has the cap of a private account's IMAP fetch: a larger message is not had.
TEST_F(OpenCommandTest, MessageAboveTheCapIsUnavailable) {
    std::string big = "Content-Type: application/pkcs7-mime\r\n\r\n";
    big.resize(kMaxOpenedContent + 1, 'A');
    server_.reply("GET", "/api/blob/big", test::FakeReply(200, std::move(big)));
    EXPECT_EQ(open({{"blobId", "big"}}), (json{{"error", "unavailable"}}));
}

// The cap holds while the message arrives: one without end is cut off near the cap (what the sockets'
// buffers hold beside it), not read whole.
TEST_F(OpenCommandTest, AnEndlessMessageIsCutOffAtTheCap) {
    auto given = std::make_shared<std::atomic<std::size_t>>(0);
    test::FakeReply reply(200);
    reply.produce = test::counted_filler(kMaxOpenedContent + (std::size_t(96) << 20), given);
    server_.reply("GET", "/api/blob/endless", std::move(reply));
    EXPECT_EQ(open({{"blobId", "endless"}}), (json{{"error", "unavailable"}}));
    EXPECT_LT(given->load(), kMaxOpenedContent + (std::size_t(32) << 20));
}

TEST_F(OpenCommandTest, BlobRequestAndItsFailures) {
    serve("m+1", "enc_alice.eml");
    json r = open({{"blobId", "m 1"}, {"accountId", nullptr}});
    EXPECT_EQ(r.at("encrypted"), true) << r.dump();
    auto seen = server_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, "/api/blob/m+1?name=mail&type=application/octet-stream");

    EXPECT_EQ(open({{"blobId", "missing"}}), (json{{"error", "unavailable"}}));
    serve("bobenc", "enc_bob.eml");
    EXPECT_EQ(open({{"blobId", "bobenc"}}), (json{{"error", "no_key"}}));
    // An account id is form-encoded like the blob id; a private account's request goes to the private
    // bridge, never to the server (no such account here: nothing to fetch).
    server_.clear_requests();
    open({{"blobId", "m 1"}, {"accountId", "acc 1"}});
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/api/blob/m+1?name=mail&type=application/octet-stream&account=acc+1");
    server_.clear_requests();
    EXPECT_EQ(open({{"blobId", "m 1"}, {"accountId", "ext:7"}}), (json{{"error", "unavailable"}}));
    EXPECT_TRUE(server_.requests().empty());
    // A blob kept while offline is opened from the store without a request.
    auto id = store::store_offline_blob(*state_->store, "message/rfc822", test::smime_fixture("signed_alice.eml"));
    ASSERT_TRUE(id);
    EXPECT_EQ(open({{"blobId", *id}, {"from", "alice@example.org"}}).at("signatureValid"), true);
    EXPECT_TRUE(server_.requests().empty());

    // A body that is no object counts as one without members: blob id "".
    auto answer = block_on(runtime_, handle_app_command(state_, "POST", "/app/smime/open", to_bytes("[1]")));
    EXPECT_EQ(to_string(answer.body), R"({"error":"unavailable"})");
}

}  // namespace
}  // namespace vn::secure

namespace vn::secure {
namespace {

// The system root's revocation list on loopback as http://crl.test/sys.crl, held back until released.
class HeldCrlServer {
public:
    HeldCrlServer() {
        server_.Get("/sys.crl", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++requests_;
            released_cv_.wait(lock, [this] { return released_; });
            res.set_content(to_string(test::smime_fixture("sys.crl")), "application/pkix-crl");
        });
        server_.Get("/strange.crl", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            ++strange_requests_;
            res.status = 404;
        });
        // One request per connection: a kept-alive connection would hold up stop() for its time-out.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        auto settings = crl_client_settings();
        settings.connect_to = {"crl.test:80:127.0.0.1:" + std::to_string(port_)};
        client_ = *gate::HttpClient::create(std::move(settings));
    }
    ~HeldCrlServer() {
        release();
        client_->close();
        server_.stop();
        thread_.join();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        released_cv_.notify_all();
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int strange_requests() {
        std::lock_guard lock(mutex_);
        return strange_requests_;
    }
    bool released() {
        std::lock_guard lock(mutex_);
        return released_;
    }
    std::shared_ptr<gate::HttpClient> client() const { return client_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::shared_ptr<gate::HttpClient> client_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    int requests_ = 0;
    int strange_requests_ = 0;
};

TEST_F(OpenCommandTest, RevocationListHeldBackThenSeenByTheNextOpen) {
    HeldCrlServer crls;
    set_signer_crl_client(crls.client());
    serve("dan", "signed_dan.eml");
    const json body = {{"blobId", "dan"}, {"from", "dan@example.org"}};

    // The list is still on its way: the open answers without it.
    json first = open(body);
    EXPECT_EQ(first.at("signatureValid"), true) << first.dump();
    EXPECT_EQ(first.at("signatureRevoked"), false);
    EXPECT_FALSE(crls.released());
    EXPECT_EQ(crls.requests(), 1);
    EXPECT_TRUE(kept("dan.der").first);

    crls.release();
    const std::vector<std::string> urls = {"http://crl.test/sys.crl"};
    for (int spins = 0; cached_crls_for(urls).empty() && spins < 50000000; ++spins) std::this_thread::yield();
    ASSERT_FALSE(cached_crls_for(urls).empty());

    json second = open(body);
    EXPECT_EQ(second.at("signatureRevoked"), true) << second.dump();
    EXPECT_EQ(second.at("signatureValid"), false);
    EXPECT_EQ(second.at("signatureUntrusted"), false);
    EXPECT_EQ(kept("dan.der"), std::make_pair(false, false));  // forgotten
    EXPECT_EQ(crls.requests(), 1);  // the fresh list is not fetched again

    // A sender's certificate whose chain does not verify makes no request to the address it names.
    serve("carol", "signed_carol.eml");
    EXPECT_EQ(open({{"blobId", "carol"}, {"from", "carol@example.org"}}).at("signatureUntrusted"), true);
    EXPECT_EQ(crls.strange_requests(), 0);
    set_signer_crl_client(nullptr);
}

}  // namespace
}  // namespace vn::secure
