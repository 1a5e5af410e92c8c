// The outbox replay of rows queued for a private account, over the real roads: the bridge against a real
// dovecot and aiosmtpd, and the gateway to the fake server, which must never see a private row's
// attachment and must get its own rows whatever the private rows do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "api/account_state.h"
#include "api/commands.h"
#include "api/events.h"
#include "api/offline_writes.h"
#include "api/outbox.h"
#include "state/state.h"
#include "api/recording_hooks.h"
#include "bridge/private_mailboxes.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "fakes/gateway_fixture.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"
#include "store/blobs.h"
#include "store/ext_accounts.h"
#include "store/outbox.h"

namespace vn::gate {
namespace {

constexpr const char* kReplayAccount = "konto-a";
constexpr const char* kUser = "p@example.test";
constexpr const char* kPassword = "privat-2718";
constexpr const char* kSecret = "%PDF-1.4 nur fuer das eigene Konto\n";

class PrivateReplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        ASSERT_TRUE(imap.ok()) << imap.error();
        ASSERT_TRUE(smtp.ok()) << smtp.error();
        // One trust file for both: the fake server's CA and the peers' CA.
        const auto trust = fx.dir / "trust.pem";
        {
            std::ofstream out(trust);
            out << read_text(server.ca_file()) << read_text(test::TestCa::trusted().cert());
        }
        ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
        store = fx.open_store();
        state = std::make_shared<State>(Policies{}, store);
        state->gate = fx.make_gate(server.url() + "/");
        install_desktop_hooks(*state, hooks);
        activate_account(*state, kReplayAccount, state->gate->generation.load());
        server.reply("POST", "/api/jmap", test::FakeReply(200, R"({"methodResponses":[]})"));
        server.reply("POST", "/api/upload", test::FakeReply(200, R"({"blobId":"S1"})"));
    }
    static std::string read_text(const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A private account of the peers' user through "/app/accounts/add"; the first in a fresh store is ext:1.
    std::string add_account() {
        json form{{"kind", "other"}, {"email", kUser}, {"password", kPassword}, {"imapHost", imap.address()},
                  {"smtpHost", imap.address()}};
        auto added = command("/app/accounts/add", form.dump());
        auto parsed = parse_json(added.body);
        EXPECT_TRUE(parsed && json_string(*parsed, "id")) << to_string(added.body);
        return parsed ? json_string(*parsed, "id").value_or("") : "";
    }
    std::int64_t queue(const json& body) {
        auto answer = queue_offline_write(*store, kReplayAccount, "/api/jmap", as_bytes(body.dump()));
        EXPECT_EQ(answer.status, 200);
        auto rows = store::send_outbox_rows(*store, kReplayAccount);
        return rows.empty() ? 0 : rows.back().id;
    }
    // A draft stored in Drafts and sent, then moved by the patch (into Sent unless told otherwise).
    json sending_batch(const std::string& account, json attachments = json::array(), std::optional<json> patch = std::nullopt) {
        json draft{{"from", {{{"email", kUser}}}},
                   {"to", {{{"email", "an@example.test"}}}},
                   {"subject", "Aus dem Postausgang"},
                   {"mailboxIds", {{drafts, true}}},
                   {"keywords", {{"$draft", true}}},
                   {"textBody", {{{"partId", "t"}}}},
                   {"bodyValues", {{"t", {{"value", "Hallo."}}}}}};
        if (!attachments.empty()) draft["attachments"] = attachments;
        json move = patch.value_or(json{{"mailboxIds/" + drafts, nullptr}, {"mailboxIds/" + sent, true}, {"keywords/$draft", nullptr}});
        return json{{"accountId", account},
                    {"calls", json::array({json::array({"Email/set", {{"accountId", account}, {"create", {{"d", draft}}}}, "0"}),
                                           json::array({"EmailSubmission/set",
                                                        {{"accountId", account},
                                                         {"create", {{"s", {{"emailId", "#d"}}}}},
                                                         {"onSuccessUpdateEmail", {{"#s", move}}}},
                                                        "1"})})}};
    }
    static json server_batch(const std::string& subject) {
        return json{{"calls", json::array({json::array({"Email/set", {{"create", {{"k", {{"subject", subject}}}}}}, "0"})})}};
    }
    std::size_t replay() { return block_on(rt, replay_outbox(state)); }
    ApiResponse command(std::string path, std::string body = {}) {
        return block_on(rt, handle_app_command(state, "POST", std::move(path), to_bytes(body)));
    }
    std::vector<store::OutboxEntry> entries() { return store::outbox_entries(*store); }
    std::vector<test::SmtpRecord> mails() {
        std::vector<test::SmtpRecord> out;
        for (auto& r : smtp.records())
            if (!r.mail_from.empty()) out.push_back(std::move(r));
        return out;
    }
    std::string folder(const std::string& name) {
        return imap.doveadm({"-f", "flow", "fetch", "-u", kUser, "uid flags", "mailbox", name}).out;
    }
    std::size_t blob_rows() {
        auto db = store->connection.lock();
        auto stmt = db->prepare("select count(*) from blobs");
        return stmt && stmt->step() == store::Step::row ? static_cast<std::size_t>(*stmt->integer(0)) : 99;
    }

    GatewayFixture fx;
    test::FakeVarneloServer server;
    test::Dovecot imap{{{kUser, kPassword}}};
    test::SmtpPeer smtp{kUser, kPassword};
    // Before the State: the private sessions it keeps hold sockets of the run time's loops.
    Runtime rt{2, 2};
    std::shared_ptr<store::OfflineStore> store;
    std::shared_ptr<State> state;
    std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();
    const std::string drafts = bridge::short_hash_id('b', "Drafts");
    const std::string sent = bridge::short_hash_id('b', "Sent");
};

TEST_F(PrivateReplay, APrivateMailGoesOutThroughItsOwnServersAndItsAttachmentNeverReachesTheUsersServer) {
    const std::string account = add_account();
    ASSERT_EQ(account, "ext:1");
    // Uploaded for the private account while its server was away: kept here under an offline id.
    const std::string blob = store::store_offline_blob(*store, "application/pdf", as_bytes(std::string(kSecret))).value_or("");
    ASSERT_FALSE(blob.empty());
    queue(sending_batch(account, json::array({{{"blobId", blob}, {"type", "application/pdf"}, {"name", "geheim.pdf"}}})));
    queue(server_batch("Beim Server"));

    EXPECT_EQ(replay(), 2u);

    EXPECT_TRUE(server.requests_to("/api/upload").empty());
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.body.find("nur fuer das eigene Konto"), std::string::npos) << r.target;
        EXPECT_EQ(r.body.find(base64_encode(std::string_view(kSecret))), std::string::npos) << r.target;
        EXPECT_EQ(r.body.find("ext:1"), std::string::npos) << r.body;
    }
    auto to_server = server.requests_to("/api/jmap");
    ASSERT_EQ(to_server.size(), 1u);
    EXPECT_NE(to_server[0].body.find("Beim Server"), std::string::npos);

    auto sent_mails = mails();
    ASSERT_EQ(sent_mails.size(), 1u);
    EXPECT_NE(sent_mails[0].data.find(base64_encode(std::string_view(kSecret))), std::string::npos) << sent_mails[0].data;
    EXPECT_EQ(folder("Drafts"), "");
    EXPECT_NE(folder("Sent").find("uid=1"), std::string::npos) << folder("Sent");
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(blob_rows(), 0u);  // used by the bridge, then released with its row
}

TEST_F(PrivateReplay, AMailThatWentOutButWasNotMovedIsReportedAndARetrySendsItNoMore) {
    const std::string account = add_account();
    // The move names a folder the account does not have: the server refuses it after the mail went out.
    json refused_move{{"mailboxIds/" + drafts, nullptr}, {"mailboxIds/bfehlt", true}};
    const std::int64_t row = queue(sending_batch(account, json::array(), refused_move));

    EXPECT_EQ(replay(), 0u);
    ASSERT_EQ(mails().size(), 1u);
    auto listed = entries();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].error);
    EXPECT_FALSE(listed[0].error->empty());

    EXPECT_EQ(to_string(command("/app/outbox/retry", R"({"id":)" + std::to_string(row) + "}").body), R"({"sent":0})");
    EXPECT_EQ(replay(), 0u);
    EXPECT_EQ(mails().size(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].error, listed[0].error);
    EXPECT_EQ(to_string(command("/app/outbox/delete", R"({"id":)" + std::to_string(row) + "}").body), R"({"ok":true})");
    EXPECT_TRUE(entries().empty());
}

TEST_F(PrivateReplay, AReplayCutShortAfterTheMailWentOutOnlyMovesIt) {
    const std::string account = add_account();
    // As a replay killed after the SMTP server's answer leaves it: the draft stored, the mail recorded
    // as sent, the move into Sent still to do.
    ASSERT_EQ(imap.doveadm({"save", "-u", kUser, "-m", "Drafts"}, "From: p@example.test\r\nSubject: Schon fort\r\n\r\nText\r\n").exit_code, 0);
    const std::string stored = bridge::private_email_id("Drafts", std::uint32_t(imap.uidvalidity(kUser, "Drafts")), 1);
    const std::int64_t row = queue(sending_batch(account));
    json move{{"mailboxIds/" + drafts, nullptr}, {"mailboxIds/" + sent, true}, {"keywords/$draft", nullptr}};
    json progress{{"createdIds", {{"d", stored}}},
                  {"done", 1},
                  {"responses", json::array({json::array({"Email/set", {{"created", {{"d", {{"id", stored}}}}}}, "0"}),
                                             json::array({"EmailSubmission/set", {{"created", {{"s", {{"id", "sent-s"}}}}}}, "1"})})},
                  {"changes", {{"update", {{stored, move}}}}}};
    ASSERT_TRUE(store::set_outbox_progress(*store, row, progress.dump()));

    EXPECT_EQ(replay(), 1u);
    EXPECT_TRUE(mails().empty());
    EXPECT_EQ(folder("Drafts"), "");
    EXPECT_NE(folder("Sent").find("uid=1"), std::string::npos) << folder("Sent");
    EXPECT_TRUE(entries().empty());
}

TEST_F(PrivateReplay, AGoneAccountIsMarkedAndAnUnreachableOneHoldsBackOnlyItsOwnRowsInOrder) {
    ASSERT_EQ(add_account(), "ext:1");
    ASSERT_EQ(add_account(), "ext:2");
    ASSERT_EQ(add_account(), "ext:3");
    // ext:2's IMAP server stops listening; ext:3 is removed.
    for (Account a : store::load_ext_accounts(*store))
        if (a.id == "ext:2") {
            a.imap_port = 1;
            ASSERT_TRUE(store::save_ext_account(*store, a));
        }
    EXPECT_EQ(to_string(command("/app/accounts/remove", R"({"id":"ext:3"})").body), R"({"ok":true})");
    const std::int64_t gone = queue(sending_batch("ext:3"));
    const std::int64_t stuck = queue(sending_batch("ext:2"));
    // Needs no IMAP at all: it would be answered at once if the account's earlier row did not hold it back.
    const std::int64_t behind = queue(json{{"accountId", "ext:2"},
                                           {"calls", json::array({json::array({"Identity/get", {{"accountId", "ext:2"}}, "0"})})}});
    queue(server_batch("Vom Server"));
    queue(sending_batch("ext:1"));

    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(replay(), run == 0 ? 2u : 0u);
        auto listed = entries();
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0].id, gone);
        EXPECT_EQ(listed[0].error, "Konto nicht mehr vorhanden");
        EXPECT_EQ(listed[1].id, stuck);
        EXPECT_FALSE(listed[1].error);
        EXPECT_EQ(listed[2].id, behind);
        EXPECT_FALSE(listed[2].error);
    }
    EXPECT_EQ(server.requests_to("/api/jmap").size(), 1u);
    EXPECT_EQ(mails().size(), 1u);
}

}  // namespace
}  // namespace vn::gate
