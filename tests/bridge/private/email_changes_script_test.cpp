// Email changes of a private account against a scripted IMAP server, for what dovecot never does: a
// server without MOVE and without APPENDUID, a folder name with a double quote, and a connection that
// breaks after the batch's mail went out (answered within the batch, never queued for a second send).
#include <gtest/gtest.h>

#include <thread>

#include "api/api_fixture.h"
#include "api/outbox.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_sessions.h"
#include "mime/mime_message.h"
#include "peers/bridge_support.h"
#include "peers/script_server.h"
#include "peers/smtp_peer.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/ext_accounts.h"

namespace vn::test {
namespace {

constexpr const char* kScriptUser = "s@example.test";
constexpr const char* kScriptPassword = "skript-1234";

const std::string kDrafts = bridge::short_hash_id('b', "Drafts");
const std::string kSent = bridge::short_hash_id('b', "Sent");
const std::string kQuoted = bridge::short_hash_id('b', "Ab\"lage");

// Greeting, LOGIN and the folder listing every batch below begins with.
std::vector<Step> signed_in() {
    return {Step::send("* OK bereit\r\n"), Step::read(), Step::reply("OK angemeldet"), Step::read(),
            Step::send("* LIST (\\HasNoChildren) \".\" \"INBOX\"\r\n"
                       "* LIST (\\Drafts) \".\" \"Drafts\"\r\n"
                       "* LIST (\\Sent) \".\" \"Sent\"\r\n"
                       "* LIST () \".\" \"Ab\\\"lage\"\r\n"),
            Step::reply("OK gelistet")};
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

json draft(const std::string& mailbox) {
    return {{"mailboxIds", {{mailbox, true}}},
            {"keywords", {{"$draft", true}, {"$seen", true}}},
            {"from", {{{"email", kScriptUser}}}},
            {"to", {{{"email", "an@example.test"}}}},
            {"bcc", {{{"email", "blind@example.test"}}}},
            {"subject", "Skript"},
            {"textBody", {{{"partId", "t"}}}},
            {"bodyValues", {{"t", {{"value", "Hallo"}}}}}};
}

class ScriptedChanges : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        TestCa::trusted();
        EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    }
    void add_account(std::uint16_t imap_port, const std::string& smtp_host) {
        Account a = imap_account("127.0.0.1", imap_port, TransportSecurity::tls, kScriptUser, kScriptPassword);
        a.smtp_host = smtp_host;
        a.smtp_port = 465;
        a.smtp_security = TransportSecurity::tls;
        ASSERT_TRUE(store::save_ext_account(*store_, a));
    }
    ApiResponse post_batch(const json& calls) {
        ApiRequest r;
        r.method = "POST";
        r.path = r.path_and_query = "/api/jmap";
        r.body = to_bytes(json{{"accountId", "ext:1"}, {"calls", calls}}.dump());
        r.state = state_;
        LocalRoads real = roads();
        real.private_account = default_local_roads().private_account;
        return block_on(rt_, handle_local_request(std::move(r), real));
    }
    std::size_t outbox_rows() {
        auto db = store_->connection.lock();
        auto stmt = db->prepare("select count(*) from outbox");
        return stmt && stmt->step() == store::Step::row ? static_cast<std::size_t>(*stmt->integer(0)) : 99;
    }
};

TEST_F(ScriptedChanges, WithoutMoveOrAppendUidTheMessageIsCopiedExpungedAndFoundBySearch) {
    ScriptServer imap(signed_in() + std::vector<Step>{
        // create: no APPENDUID, so UIDNEXT before and a search after
        Step::read(), Step::send("* OK [UIDVALIDITY 5] ok\r\n"), Step::reply("OK [READ-WRITE] gewaehlt"),
        Step::read(), Step::send("* STATUS \"Ab\\\"lage\" (UIDNEXT 12)\r\n"), Step::reply("OK status"),
        Step::read(), Step::send("+ weiter\r\n"), Step::literal(), Step::reply("OK abgelegt"),
        Step::read(), Step::reply("OK noop"),
        Step::read(), Step::send("* SEARCH 13 12\r\n"), Step::reply("OK gesucht"),
        // update: flags, then MOVE refused, so COPY, \Deleted and UID EXPUNGE
        Step::read(), Step::send("* OK [UIDVALIDITY 9] ok\r\n"), Step::reply("OK gewaehlt"),
        Step::read(), Step::reply("OK gespeichert"),
        Step::read(), Step::reply("BAD unbekannter Befehl"),
        Step::read(), Step::reply("OK [COPYUID 9 7 3] kopiert"),
        Step::read(), Step::send("* 1 FETCH (FLAGS (\\Deleted))\r\n"), Step::reply("OK gespeichert"),
        Step::read(), Step::send("* 1 EXPUNGE\r\n"), Step::reply("OK geloescht"),
    }, true);
    add_account(imap.port(), "127.0.0.1");
    const std::string draft_id = bridge::private_email_id("Drafts", 9, 7);
    json patch{{"mailboxIds/" + kDrafts, nullptr}, {"mailboxIds/" + kSent, true}, {"keywords/$draft", nullptr}};
    json calls = json::array({json::array({"Email/set", {{"create", {{"c", draft(kQuoted)}}}, {"update", {{draft_id, patch}}}}, "0"})});
    auto answer = post_batch(calls);
    ASSERT_EQ(answer.status, 200) << body_of(answer);
    json set = parse_json(body_of(answer)).value_or(json())["methodResponses"][0][1];
    auto lines = imap.finish();
    ASSERT_EQ(lines.size(), 14u) << json(lines).dump(1);

    const std::string created = bridge::private_email_id("Ab\"lage", 5, 13);
    ASSERT_TRUE(set["created"].contains("c")) << set;
    EXPECT_EQ(set["created"]["c"]["id"], created);
    EXPECT_EQ(set["created"]["c"]["blobId"], created);
    EXPECT_EQ(set["updated"], (json{{draft_id, nullptr}})) << set;

    const std::string& message = lines[5];
    EXPECT_EQ(lines[2], "a3 SELECT \"Ab\\\"lage\"");
    EXPECT_EQ(lines[3], "a4 STATUS \"Ab\\\"lage\" (UIDNEXT)");
    EXPECT_EQ(lines[4], "a5 APPEND \"Ab\\\"lage\" (\\Draft \\Seen) {" + std::to_string(message.size()) + "}");
    EXPECT_EQ(set["created"]["c"]["size"], message.size());
    // The stored draft keeps its Bcc line; only sending takes it off.
    EXPECT_NE(message.find("Bcc: <blind@example.test>\r\n"), std::string::npos) << message;
    // The thread id is the one Email/get will report: from the Message-ID the composer wrote.
    auto parsed = mime::parse_mime_message(to_bytes(message));
    ASSERT_TRUE(parsed && parsed->message_id);
    EXPECT_EQ(set["created"]["c"]["threadId"], bridge::short_hash_id('t', *parsed->message_id));
    EXPECT_EQ(lines[6], "a6 NOOP");
    EXPECT_EQ(lines[7], "a7 UID SEARCH UID 12:*");
    EXPECT_EQ(lines[8], "a8 SELECT \"Drafts\"");
    EXPECT_EQ(lines[9], "a9 UID STORE 7 -FLAGS.SILENT (\\Draft)");
    EXPECT_EQ(lines[10], "a10 UID MOVE 7 \"Sent\"");
    EXPECT_EQ(lines[11], "a11 UID COPY 7 \"Sent\"");
    EXPECT_EQ(lines[12], "a12 UID STORE 7 +FLAGS.SILENT (\\Deleted)");
    EXPECT_EQ(lines[13], "a13 UID EXPUNGE 7");
}

TEST_F(ScriptedChanges, ARefusedAppendIsThatDraftsFailureAndTheNextIsStored) {
    ScriptServer imap(signed_in() + std::vector<Step>{
        Step::read(), Step::send("* OK [UIDVALIDITY 9] ok\r\n"), Step::reply("OK gewaehlt"),
        Step::read(), Step::send("* STATUS \"Drafts\" (UIDNEXT 4)\r\n"), Step::reply("OK status"),
        Step::read(), Step::reply("NO [OVERQUOTA] Postfach voll"),
        // no UIDNEXT and no APPENDUID: the largest UID from 1 on is the new message's
        Step::read(), Step::send("* OK [UIDVALIDITY 9] ok\r\n"), Step::reply("OK gewaehlt"),
        Step::read(), Step::send("* STATUS \"Drafts\" (MESSAGES 3)\r\n"), Step::reply("OK status"),
        Step::read(), Step::send("+ weiter\r\n"), Step::literal(), Step::reply("OK abgelegt"),
        Step::read(), Step::reply("OK noop"),
        Step::read(), Step::send("* SEARCH 2 9 4\r\n"), Step::reply("OK gesucht"),
    }, true);
    add_account(imap.port(), "127.0.0.1");
    auto answer = post_batch(json::array({json::array({"Email/set", {{"create", {{"a", draft(kDrafts)}, {"b", draft(kDrafts)}}}}, "0"})}));
    ASSERT_EQ(answer.status, 200) << body_of(answer);
    json set = parse_json(body_of(answer)).value_or(json())["methodResponses"][0][1];
    auto lines = imap.finish();
    ASSERT_EQ(lines.size(), 11u) << json(lines).dump(1);
    EXPECT_EQ(lines[10], "a10 UID SEARCH UID 1:*");
    ASSERT_EQ(set["notCreated"]["a"]["type"], "serverFail") << set;
    const std::string text = set["notCreated"]["a"]["description"];
    EXPECT_TRUE(text.starts_with("no response: ") && text.find("Postfach voll") != std::string::npos) << text;
    EXPECT_EQ(set["created"]["b"]["id"], bridge::private_email_id("Drafts", 9, 9));
}

TEST_F(ScriptedChanges, AnAppendCutOffMayHaveStoredTheDraftSoNothingIsQueuedForAnotherTry) {
    ScriptServer imap(signed_in() + std::vector<Step>{
        Step::read(), Step::send("* OK [UIDVALIDITY 9] ok\r\n"), Step::reply("OK gewaehlt"),
        Step::read(), Step::send("* STATUS \"Drafts\" (UIDNEXT 4)\r\n"), Step::reply("OK status"),
        Step::read(), Step::send("+ weiter\r\n"), Step::literal(), Step::refuse(),
    }, true);
    add_account(imap.port(), "127.0.0.1");
    auto answer = post_batch(json::array({json::array({"Email/set", {{"create", {{"a", draft(kDrafts)}, {"b", draft(kDrafts)}}}}, "0"})}));
    ASSERT_EQ(answer.status, 200) << body_of(answer);
    json set = parse_json(body_of(answer)).value_or(json())["methodResponses"][0][1];
    EXPECT_EQ(imap.finish().size(), 6u);
    // "a" broke off after its bytes went out; "b" finds no server.
    EXPECT_EQ(set["notCreated"]["a"]["type"], "serverFail") << set;
    EXPECT_EQ(set["notCreated"]["b"]["type"], "serverFail") << set;
    EXPECT_EQ(set["created"], json::object());
    EXPECT_EQ(outbox_rows(), 0u);
}

TEST_F(ScriptedChanges, AFailureAfterTheMailWentOutIsAnsweredInTheBatchAndNeverSentAgain) {
    SmtpPeer smtp(kScriptUser, kScriptPassword);
    ASSERT_TRUE(smtp.ok()) << smtp.error();
    // The draft is stored (with APPENDUID, so nothing is searched), sent, and then the connection breaks
    // at the implicit Email/set that would move it to Sent; the server is gone for the calls after it.
    ScriptServer imap(signed_in() + std::vector<Step>{
        Step::read(), Step::send("* OK [UIDVALIDITY 9] ok\r\n"), Step::reply("OK gewaehlt"),
        Step::read(), Step::send("* STATUS \"Drafts\" (UIDNEXT 4)\r\n"), Step::reply("OK status"),
        Step::read(), Step::send("+ weiter\r\n"), Step::literal(), Step::reply("OK [APPENDUID 9 4] abgelegt"),
        Step::read(), Step::refuse(),
    }, true);
    add_account(imap.port(), smtp.address());
    json patch{{"mailboxIds/" + kDrafts, nullptr}, {"mailboxIds/" + kSent, true}, {"keywords/$draft", nullptr}};
    json calls = json::array({
        json::array({"Email/set", {{"create", {{"d", draft(kDrafts)}}}}, "0"}),
        json::array({"EmailSubmission/set", {{"create", {{"s", {{"emailId", "#d"}}}}}, {"onSuccessUpdateEmail", {{"#s", patch}}}}, "1"}),
        json::array({"Identity/get", json::object(), "2"}),
        json::array({"Email/get", {{"ids", {bridge::private_email_id("Drafts", 9, 4)}}}, "3"}),
    });
    auto answer = post_batch(calls);
    ASSERT_EQ(answer.status, 200) << body_of(answer);
    json responses = parse_json(body_of(answer)).value_or(json())["methodResponses"];
    auto lines = imap.finish();
    ASSERT_EQ(lines.size(), 7u) << json(lines).dump(1);
    EXPECT_EQ(lines[6], "a6 SELECT \"Drafts\"");

    ASSERT_EQ(responses.size(), 5u) << responses;
    const std::string stored = bridge::private_email_id("Drafts", 9, 4);
    EXPECT_EQ(responses[0][1]["created"]["d"]["id"], stored);
    EXPECT_EQ(responses[1][0], "EmailSubmission/set");
    EXPECT_EQ(responses[1][1]["created"]["s"]["id"], "sent-s");
    // The move of the sent draft failed on its own entry.
    EXPECT_EQ(responses[2][0], "Email/set");
    EXPECT_EQ(responses[2][1]["notUpdated"][stored]["type"], "serverFail") << responses[2];
    EXPECT_EQ(responses[2][1]["updated"], json::object());
    EXPECT_EQ(responses[2][2], "1");
    EXPECT_EQ(responses[3][0], "Identity/get");
    // A later call that cannot reach the server is answered as failed, in the batch.
    EXPECT_EQ(responses[4][0], "error");
    EXPECT_EQ(responses[4][1]["type"], "serverFail");
    EXPECT_EQ(responses[4][2], "3");

    // Nothing waits for a retry, and a run of the outbox sends nothing.
    EXPECT_EQ(outbox_rows(), 0u);
    block_on(rt_, replay_outbox(state_));
    auto records = smtp.records();
    std::vector<SmtpRecord> messages;
    for (const auto& r : records)
        if (!r.mail_from.empty()) messages.push_back(r);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, kScriptUser);
    EXPECT_EQ(messages[0].rcpt_tos, (std::vector<std::string>{"an@example.test", "blind@example.test"}));
    EXPECT_EQ(messages[0].data.find("Bcc:"), std::string::npos) << messages[0].data;
}

// A quit while the batch waits on IMAP after it stored a draft: handed back, the batch would be queued
// and store the draft again, so it is answered within the batch.
TEST_F(ScriptedChanges, AQuitAfterADraftWasStoredAnswersTheBatchAndQueuesNothing) {
    ScriptServer imap(signed_in() + std::vector<Step>{
        Step::read(), Step::send("* OK [UIDVALIDITY 9] ok\r\n"), Step::reply("OK gewaehlt"),
        Step::read(), Step::send("* STATUS \"Drafts\" (UIDNEXT 4)\r\n"), Step::reply("OK status"),
        Step::read(), Step::send("+ weiter\r\n"), Step::literal(), Step::reply("OK [APPENDUID 9 4] abgelegt"),
        // the second draft's SELECT is never answered
        Step::read(), Step::mark(), Step::stall(),
    }, true);
    add_account(imap.port(), "127.0.0.1");
    ApiResponse answer;
    std::thread batch([&] {
        answer = post_batch(json::array({json::array({"Email/set", {{"create", {{"a", draft(kDrafts)}, {"b", draft(kDrafts)}}}}, "0"})}));
    });
    bool waited = imap.reached_mark(std::chrono::seconds(30));
    bridge::stop_private_requests(*state_);
    batch.join();
    ASSERT_TRUE(waited);
    ASSERT_EQ(answer.status, 200) << body_of(answer);
    json responses = parse_json(body_of(answer)).value_or(json())["methodResponses"];
    EXPECT_EQ(responses, json::parse(R"([["error",{"type":"serverFail","description":"Programm wird beendet"},"0"]])"));
    EXPECT_EQ(outbox_rows(), 0u);
}

}  // namespace
}  // namespace vn::test
