// A private account's requests through the local API against a real dovecot: the JMAP batch with the
// Mailbox methods, uploads, and a session the server closed.
#include <gtest/gtest.h>

#include <future>

#include "bridge/private/private_peers.h"
#include "api/commands.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_requests.h"
#include "peers/bridge_support.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"
#include "store/accounts.h"
#include "store/blobs.h"
#include "store/ext_accounts.h"
#include "bridge/private_accounts.h"

namespace vn::test {
namespace {

// Runs JMAP batches, uploads and account removal through the local API, with a mail server behind
// it that can be inspected and disturbed from outside. The fixture starts the peers and adds their
// user as ext:1; the tests then send calls with jmap_batch or local. Results are checked twice
// where it matters, in the JSON answer and in the folder list that doveadm reports. Several tests
// rely on the account's session outliving a batch, since they kick it, share it or remove it with
// the account.
constexpr const char* kBatchUser = "u@example.test";
constexpr const char* kBatchPassword = "geheim-4711";

class PrivateBatch : public PrivatePeersTest {
protected:
    PrivateBatch() : PrivatePeersTest(kBatchUser, kBatchPassword) {}
    // A failed ASSERT in the base SetUp only returns from that function, so the check is needed to
    // avoid adding an account when the peers did not start.
    void SetUp() override {
        PrivatePeersTest::SetUp();
        if (!HasFatalFailure()) add_account();
    }
    // Asks the server itself, so a change is confirmed independently of what the bridge answered.
    std::string folders() { return imap_.doveadm({"mailbox", "list", "-u", kBatchUser}).out; }

    const std::string inbox_ = bridge::short_hash_id('b', "INBOX");
};

TEST_F(PrivateBatch, MailboxesAreListedCreatedAndQueriedByRoleInOneBatch) {
    // The calls build on one another: call 3 takes its ids from the answer to call 2. The create
    // gives just a name and a parent id, from which the full folder name has to be put together.
    json calls = json::array({
        json::array({"Mailbox/get", {{"accountId", "ext:1"}}, "0"}),
        json::array({"Mailbox/set", {{"accountId", "ext:1"}, {"create", {{"n", {{"name", "Neu"}, {"parentId", inbox_}}}}}}, "1"}),
        json::array({"Mailbox/query", {{"accountId", "ext:1"}, {"filter", {{"role", "sent"}}}}, "2"}),
        json::array({"Mailbox/get", {{"accountId", "ext:1"}, {"#ids", {{"resultOf", "2"}, {"path", "/ids"}}}}, "3"}),
    });
    json responses = jmap_batch(calls);
    ASSERT_EQ(responses.size(), 4u) << responses;

    const json& list = responses[0][1]["list"];
    std::map<std::string, json> by_name;
    for (const auto& m : list) by_name[m["name"]] = m;
    // This must be an ASSERT, because operator[] on the map would otherwise insert null entries
    // for missing folders and the checks below would fail confusingly.
    ASSERT_TRUE(by_name.contains("INBOX") && by_name.contains("Sent") && by_name.contains("Drafts")) << list;
    EXPECT_EQ(by_name["INBOX"]["role"], "inbox");
    EXPECT_EQ(by_name["Sent"]["role"], "sent");
    EXPECT_EQ(by_name["Drafts"]["role"], "drafts");
    EXPECT_EQ(by_name["INBOX"]["myRights"]["mayDelete"], false);
    EXPECT_EQ(by_name["INBOX"]["totalEmails"], 0);

    // Ids derive from folder names, so the new one can be computed here without reading the
    // answer. The dot is this server's separator: INBOX plus Neu gives INBOX.Neu.
    const std::string neu = bridge::short_hash_id('b', "INBOX.Neu");
    EXPECT_EQ(responses[1][0], "Mailbox/set");
    EXPECT_EQ(responses[1][1]["created"], (json{{"n", {{"id", neu}}}})) << responses[1];
    EXPECT_EQ(responses[2][1]["ids"], json::array({bridge::short_hash_id('b', "Sent")}));
    EXPECT_EQ(responses[2][1]["total"], 1);
    // Exactly one entry shows that the back-reference narrowed the get to the queried folder
    // instead of listing them all.
    ASSERT_EQ(responses[3][1]["list"].size(), 1u);
    EXPECT_EQ(responses[3][1]["list"][0]["name"], "Sent");
    EXPECT_NE(folders().find("INBOX.Neu"), std::string::npos) << folders();

    // The new folder is a child without a role, which may be renamed and deleted.
    json after = jmap_batch(json::array({json::array({"Mailbox/get", {{"ids", {neu}}}, "g"})}));
    ASSERT_EQ(after[0][1]["list"].size(), 1u);
    EXPECT_EQ(after[0][1]["list"][0]["parentId"], inbox_);
    EXPECT_EQ(after[0][1]["list"][0]["role"], nullptr);
    EXPECT_EQ(after[0][1]["list"][0]["sortOrder"].get<int>() >= 100, true);
    EXPECT_EQ(after[0][1]["list"][0]["myRights"]["mayDelete"], true);
}

TEST_F(PrivateBatch, AFolderWithMessagesIsOnlyDestroyedWhenItsMessagesMayGo) {
    auto created = imap_.doveadm({"mailbox", "create", "-u", kBatchUser, "Voll"});
    ASSERT_EQ(created.exit_code, 0) << created.out;
    // One message is enough to make the folder count as not empty.
    auto saved = imap_.doveadm({"save", "-u", kBatchUser, "-m", "Voll"}, "Subject: eins\r\n\r\nText\r\n");
    ASSERT_EQ(saved.exit_code, 0) << saved.out;
    const std::string voll = bridge::short_hash_id('b', "Voll");
    // The same three destroys run twice and differ only in onDestroyRemoveEmails. Beside the real
    // folder they name an unknown id and a number, neither of which may end up in destroyed or
    // stop the real one from being handled.
    auto destroy = [&](bool remove) {
        return jmap_batch(json::array({json::array({"Mailbox/set", {{"destroy", {voll, "bunbekannt", 7}}, {"onDestroyRemoveEmails", remove}}, "d"})}))[0][1];
    };
    // The refusal must leave the folder on the server, as the second run needs it to still exist.
    json kept = destroy(false);
    EXPECT_EQ(kept["destroyed"], json::array());
    EXPECT_EQ(kept["notDestroyed"][voll]["type"], "mailboxHasEmail");
    EXPECT_EQ(kept["notDestroyed"]["bunbekannt"], (json{{"type", "notFound"}}));
    EXPECT_NE(folders().find("Voll"), std::string::npos);

    json gone = destroy(true);
    EXPECT_EQ(gone["destroyed"], json::array({voll})) << gone;
    EXPECT_EQ(folders().find("Voll"), std::string::npos) << folders();
    // Members with nothing to report are empty objects, neither missing nor null.
    for (const char* member : {"created", "updated", "notCreated", "notUpdated"}) EXPECT_EQ(gone[member], json::object());
    EXPECT_EQ(gone["oldState"], "1");
}

TEST_F(PrivateBatch, RenamesAndRefusalsArePerFolder) {
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kBatchUser, "INBOX.Alt"}).exit_code, 0);
    const std::string alt = bridge::short_hash_id('b', "INBOX.Alt");
    // One call mixes a valid rename, a rename of an unknown id and two creates that must fail, so
    // it shows that a refusal does not undo or block the others. The rename gives only a name, and
    // the folder stays under its parent: INBOX.Alt becomes INBOX.Neu.
    json answer = jmap_batch(json::array({json::array({"Mailbox/set",
                                                  {{"update", {{alt, {{"name", "Neu"}}}, {"bfehlt", {{"name", "x"}}}}},
                                                   {"create", {{"a", {{"name", "INBOX"}}}, {"b", {{"name", "zeile\r\nA1 LOGOUT"}}}}}},
                                                  "s"})}))[0][1];
    // In a JMAP set answer, null for an updated id means success with no further properties
    // changed by the server.
    EXPECT_EQ(answer["updated"], (json{{alt, nullptr}}));
    EXPECT_EQ(answer["notUpdated"]["bfehlt"]["type"], "notFound");
    // An existing name is refused by the server, a line break by our protocol layer.
    EXPECT_EQ(answer["notCreated"]["a"]["type"], "invalidProperties");
    // Sent as it is, the line break would end the IMAP command and make A1 LOGOUT a command of its
    // own.
    EXPECT_EQ(answer["notCreated"]["b"]["type"], "invalidProperties");
    std::string list = folders();
    EXPECT_NE(list.find("INBOX.Neu"), std::string::npos) << list;
    EXPECT_EQ(list.find("INBOX.Alt"), std::string::npos) << list;
}

TEST_F(PrivateBatch, ABatchAfterTheServerClosedTheSessionOpensANewOne) {
    // This batch makes the bridge sign in, so that there is a session for the kick to end.
    auto first = jmap_batch(json::array({json::array({"Mailbox/query", json::object(), "q"})}));
    ASSERT_EQ(first[0][0], "Mailbox/query");
    auto kicked = imap_.doveadm({"kick", kBatchUser});
    ASSERT_EQ(kicked.exit_code, 0) << kicked.out;
    // The caller sees no error from the lost connection: the batch gets its normal answer at the
    // first attempt.
    auto second = jmap_batch(json::array({json::array({"Mailbox/get", json::object(), "g"})}));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0][0], "Mailbox/get") << second;
    EXPECT_FALSE(second[0][1]["list"].empty());
}

TEST_F(PrivateBatch, BatchesOfOneAccountAtOnceShareItsSessionOneAfterAnother) {
    json calls = json::array({json::array({"Mailbox/get", json::object(), "g"}),
                              json::array({"Mailbox/set", json::object(), "s"})});
    std::vector<std::future<json>> running;
    // Each batch runs on its own thread. They share calls by reference, which works because it is
    // only read and outlives the futures.
    for (int i = 0; i < 4; ++i) running.push_back(std::async(std::launch::async, [&] { return jmap_batch(calls); }));
    for (auto& r : running) {
        json responses = r.get();
        ASSERT_EQ(responses.size(), 2u) << responses;
        // Both answers must be in the order of the calls, however the four batches take turns on
        // the session.
        EXPECT_EQ(responses[0][0], "Mailbox/get") << responses;
        EXPECT_EQ(responses[1][0], "Mailbox/set") << responses;
    }
    // One entry in the session table after four simultaneous batches shows that none of them left
    // a second session there.
    EXPECT_EQ(state_->private_sessions.with([](auto& s) { return s.size(); }), 1u);
}

TEST_F(PrivateBatch, UploadsAreKeptLocallyAndOtherPathsAreUnknown) {
    auto up = local("POST", "/api/upload?account=ext:1", "Hallo", {{"content-type", "text/plain"}});
    ASSERT_EQ(up.status, 200) << body_of(up);
    auto answer = *parse_json(body_of(up));
    EXPECT_EQ(answer["size"], 5);
    EXPECT_EQ(answer["type"], "text/plain");
    // Reading the blob back from the store by the returned id proves that the bytes were kept and
    // not just counted.
    auto blob = store::load_offline_blob(*store_, answer["blobId"].get<std::string>());
    ASSERT_TRUE(blob);
    EXPECT_EQ(to_string(blob->data), "Hallo");
    // An empty body is a valid upload of size 0, and without a content-type header the type falls
    // back to application/octet-stream.
    auto untyped = *parse_json(body_of(local("POST", "/api/upload?account=ext:1", "")));
    EXPECT_EQ(untyped["type"], "application/octet-stream");
    EXPECT_EQ(untyped["size"], 0);
    EXPECT_EQ(body_of(local("GET", "/api/upload?account=ext:1", "")), R"({"error":"not_found"})");

    // An upload the store cannot keep gets no id.
    ASSERT_TRUE(store_->connection.lock()->run("drop table blobs"));
    // With its table dropped the store cannot save the blob, so the answer has to be a 500 without
    // a blobId.
    auto failed = local("POST", "/api/upload?account=ext:1", "Hallo");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(body_of(failed), R"({"error":"unknown"})");

    // A batch without a calls member counts as an empty one and is no error.
    auto empty = local("POST", "/api/jmap", R"({"accountId":"ext:1"})");
    EXPECT_EQ(body_of(empty), R"({"methodResponses":[]})");
}

TEST_F(PrivateBatch, ARefusedSignInAnswersTheBatchWithServerFail) {
    // The stored password is changed before the first batch of this test, so no session signed in
    // with the right one exists yet.
    auto account = *bridge::find_private_account(*store_, "ext:1");
    account.password = "inzwischen-falsch";
    ASSERT_TRUE(store::save_ext_account(*store_, account));
    json responses = jmap_batch(json::array({json::array({"Mailbox/get", json::object(), "erste"}),
                                        json::array({"Mailbox/query", json::object(), "zweite"})}));
    // Two calls get a single response: a failed sign-in ends the whole batch with one error, which
    // carries the id of the first call.
    ASSERT_EQ(responses.size(), 1u) << responses;
    EXPECT_EQ(responses[0][0], "error");
    EXPECT_EQ(responses[0][1]["type"], "serverFail");
    // Only the start of the text is compared; what follows the colon is left open.
    EXPECT_TRUE(responses[0][1]["description"].get<std::string>().starts_with("Anmeldung bei u@example.test abgelehnt: "))
        << responses[0][1];
    EXPECT_EQ(responses[0][2], "erste");
}

TEST_F(PrivateBatch, ARemovedAccountIsGone) {
    // Opens a session first, so that the removal has one to drop.
    ASSERT_EQ(jmap_batch(json::array({json::array({"Mailbox/query", json::object(), "q"})})).size(), 1u);
    auto removed = block_on(rt_, handle_app_command(state_, "POST", "/app/accounts/remove", to_bytes(R"({"id":"ext:1"})")));
    EXPECT_EQ(body_of(removed), R"({"ok":true})");
    EXPECT_EQ(state_->private_sessions.with([](auto& s) { return s.size(); }), 0u);
    // The request goes straight to the private-account handler, which lets the test look at the
    // typed error instead of an HTTP answer.
    ApiRequest r;
    r.method = "POST";
    r.path = r.path_and_query = "/api/jmap";
    auto answer = block_on(rt_, bridge::serve_private_account_request(r, state_, "ext:1"));
    ASSERT_FALSE(answer);
    // A removed account is reported as a login error, told apart from a refused password by its
    // text.
    EXPECT_EQ(answer.error().kind, bridge::PrivateError::Kind::login);
    EXPECT_EQ(answer.error().text, bridge::kAccountGone);
}

}  // namespace
}  // namespace vn::test
