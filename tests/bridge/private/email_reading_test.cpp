// Reading a private account's mail through the local API against a real dovecot: Email/get with and
// without body properties, Thread/get from what Email/get read, and ids that no longer name a message.
#include <gtest/gtest.h>

#include "bridge/private/private_peers.h"
#include "api/commands.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_requests.h"
#include "peers/bridge_support.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"
#include "store/accounts.h"

namespace vn::test {
namespace {

// Sends JMAP calls through the local API to an account on a real dovecot and compares the answers
// with ids worked out from the server's own state. Each test saves its messages first, and the ids
// it expects follow from folder, UIDVALIDITY and UID, so the order of the save calls matters: the
// first message in a folder is UID 1. Several tests also change the mailbox directly with doveadm,
// so that the bridge meets a state it did not bring about itself.
constexpr const char* kReadingUser = "r@example.test";
constexpr const char* kReadingPassword = "lesen-0815";

class EmailReading : public PrivatePeersTest {
protected:
    EmailReading() : PrivatePeersTest(kReadingUser, kReadingPassword) {}
    void SetUp() override {
        PrivatePeersTest::SetUp();
        // A fatal failure in the base SetUp only ends that function, so it has to be asked for
        // here before an account is added on top of it.
        if (!HasFatalFailure()) add_account();
    }
    json batch(const json& calls) { return jmap_batch(calls); }
    std::string id(const std::string& folder, unsigned uid) { return email_id(folder, uid); }
};

TEST_F(EmailReading, MessagesThreadsAndFlagsStayAsTheyWere) {
    // The second message names the root in References, the third only in In-Reply-To. Both ways
    // must lead to the same thread.
    save("INBOX", "Message-ID: <root@x>\r\nSubject: Anfang\r\nDate: Tue, 15 Dec 2026 10:00:00 +0200\r\n\r\nErster Text\r\n");
    save("INBOX", "Message-ID: <a@x>\r\nReferences: <root@x>\r\nSubject: Re: Anfang\r\n\r\nZweiter\r\n");
    save("INBOX", "Message-ID: <b@x>\r\nIn-Reply-To: <root@x>\r\nSubject: Re: Anfang\r\n"
                  "List-Id: Liste <l.x>\r\nContent-Type: text/html\r\n\r\n<p>Dritter</p>\r\n");
    const std::string one = id("INBOX", 1), two = id("INBOX", 2), three = id("INBOX", 3);
    // UID 1 exists, but the UIDVALIDITY in this id is one too high, so the id must not find the
    // message.
    const std::string stale = bridge::private_email_id("INBOX", std::uint32_t(imap_.uidvalidity(kReadingUser, "INBOX")) + 1, 1);

    // Thread/get takes its ids from the first answer through a result reference, so it depends on
    // the calls running in this order within one batch.
    json responses = batch(json::array({
        json::array({"Email/get", {{"ids", {three, "kaputt", one, stale, "bunbekannt.1.1", two, one, id("INBOX", 9)}},
                                   {"properties", {"subject", "threadId", "preview", "header:List-Id:asText", "keywords"}}}, "g"}),
        json::array({"Thread/get", {{"#ids", {{"resultOf", "g"}, {"path", "/list/*/threadId"}}}}, "t"}),
        json::array({"Email/get", {{"ids", {two}}}, "full"}),
    }));
    ASSERT_EQ(responses.size(), 3u) << responses;
    const json& got = responses[0][1];
    // Unreadable ids and unknown folders first; then, in request order, the stale id, the second "one"
    // (its message was used up) and the UID that does not exist.
    EXPECT_EQ(got["notFound"], json::array({"kaputt", "bunbekannt.1.1", stale, one, id("INBOX", 9)})) << got;
    ASSERT_EQ(got["list"].size(), 3u) << got;
    const std::string thread = bridge::short_hash_id('t', "root@x");
    const json& third = got["list"][0];
    // The list follows the request and not the UIDs, so the third message comes first. Exactly the
    // selected members and the id are there, and the preview is taken from the HTML without its
    // tags.
    EXPECT_EQ(third, (json{{"id", three}, {"subject", "Re: Anfang"}, {"threadId", thread}, {"preview", "Dritter"},
                           {"header:List-Id:asText", "Liste <l.x>"}, {"keywords", json::object()}}));
    EXPECT_EQ(got["list"][1]["id"], one);
    EXPECT_EQ(got["list"][1]["threadId"], thread);
    EXPECT_EQ(got["list"][2]["id"], two);
    EXPECT_EQ(got["list"][2]["threadId"], thread);

    // The three equal thread ids end in one thread, whose emails stand in the order in which
    // Email/get returned them.
    EXPECT_EQ(responses[1][1]["list"][0], (json{{"id", thread}, {"emailIds", {three, one, two}}}));

    const json& full = responses[2][1]["list"][0];
    // Without a selection the body members come too. The message is a single part, so its number
    // is 0, and its last line end belongs to the text as no boundary follows.
    EXPECT_EQ(full["textBody"][0]["partId"], "0");
    EXPECT_EQ(full["bodyValues"]["0"]["value"], "Zweiter\r\n");
    EXPECT_EQ(full["mailboxIds"], (json{{bridge::short_hash_id('b', "INBOX"), true}}));
    EXPECT_TRUE(full["receivedAt"].is_string()) << full;
    EXPECT_GT(full["size"].get<int>(), 0);

    // Reading sets no \Seen.
    auto flags = imap_.doveadm({"fetch", "-u", kReadingUser, "flags", "mailbox", "INBOX"});
    EXPECT_EQ(flags.out.find("\\Seen"), std::string::npos) << flags.out;
}

TEST_F(EmailReading, AFolderCreatedAgainDoesNotYieldTheOldMessage) {
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kReadingUser, "Wieder"}).exit_code, 0);
    save("Wieder", "Subject: alt\r\n\r\nx\r\n");
    const std::string old = id("Wieder", 1);
    // The old id has to work before the folder is deleted; otherwise the notFound below would
    // prove nothing.
    ASSERT_EQ(batch(json::array({json::array({"Email/get", {{"ids", {old}}}, "a"})}))[0][1]["list"].size(), 1u);
    ASSERT_EQ(imap_.doveadm({"mailbox", "delete", "-u", kReadingUser, "-s", "Wieder"}).exit_code, 0);
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kReadingUser, "Wieder"}).exit_code, 0);
    save("Wieder", "Subject: neu\r\n\r\ny\r\n");
    // The new message has UID 1 again, so the UIDVALIDITY is the only thing that tells the two ids
    // apart. If the server gave the same one twice, the rest of the test would have no meaning.
    ASSERT_NE(id("Wieder", 1), old) << "dovecot reused the UIDVALIDITY";
    // Old and new id go into one call, so the same folder must refuse one and answer the other.
    json again = batch(json::array({json::array({"Email/get", {{"ids", {old, id("Wieder", 1)}}, {"properties", {"subject"}}}, "b"})}))[0][1];
    EXPECT_EQ(again["notFound"], json::array({old})) << again;
    EXPECT_EQ(again["list"], json::array({{{"id", id("Wieder", 1)}, {"subject", "neu"}}}));
}

// Headers arrive as the sender wrote them; the answer is still valid UTF-8 JSON (parse_json refuses
// anything else), with a raw value that is not UTF-8 as null.
TEST_F(EmailReading, EightBitHeadersGiveValidJson) {
    // The literal is split after \xdf because "e" is a hex digit and would otherwise be read as
    // part of the escape.
    save("INBOX", "Subject: Gr\xfc\xdf" "e \xff\r\nX-Roh: a\xc3\r\nFrom: J\xfcrgen <j@x>\r\n\r\n\xfc\xff Text\r\n");
    json responses = batch(json::array({json::array(
        {"Email/get", {{"ids", {id("INBOX", 1)}}, {"properties", {"subject", "from", "preview", "header:X-Roh", "bodyValues"}}}, "g"})}));
    ASSERT_EQ(responses.size(), 1u) << responses;
    const json& email = responses[0][1]["list"][0];
    // Only the type is checked, so the test does not fix how the stray bytes are shown in the
    // subject.
    EXPECT_TRUE(email["subject"].is_string()) << email;
    EXPECT_EQ(email["from"][0]["email"], "j@x") << email;
    EXPECT_TRUE(email["preview"].get<std::string>().ends_with("Text")) << email;
    EXPECT_EQ(email["header:X-Roh"], nullptr);
}

TEST_F(EmailReading, ARefusedSelectIsThatCallsError) {
    // The folder map lists it, but it is gone before the SELECT.
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kReadingUser, "Weg"}).exit_code, 0);
    // The answer itself is not used. The call is made while the folder still exists, so that the
    // bridge knows it by name when it is deleted behind its back.
    json responses = batch(json::array({json::array({"Mailbox/get", json::object(), "m"})}));
    ASSERT_EQ(imap_.doveadm({"mailbox", "delete", "-u", kReadingUser, "Weg"}).exit_code, 0);
    responses = batch(json::array({
        json::array({"Email/get", {{"ids", {bridge::private_email_id("Weg", 1, 1)}}}, "g"}),
        json::array({"Identity/get", json::object(), "i"}),
    }));
    ASSERT_EQ(responses.size(), 2u) << responses;
    // The failure stays with its own call: the next call in the batch is still answered.
    EXPECT_EQ(responses[0][0], "error");
    EXPECT_EQ(responses[0][1]["type"], "serverFail");
    EXPECT_EQ(responses[1][0], "Identity/get");
}


TEST_F(EmailReading, QueriesSortPageAndCombineConditions) {
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kReadingUser, "Archiv"}).exit_code, 0);
    // The messages differ on purpose in sender form, subject case and length, and the third has no
    // subject, so each sort property below gives an order that can be told from the others or from
    // arrival.
    save("INBOX", "From: Zora <z@x>\r\nSubject: beta\r\n\r\nmai eins\r\n");
    save("INBOX", "From: anna@x\r\nSubject: Alpha\r\n\r\nzwei zwei zwei zwei\r\n");
    save("INBOX", "From: Bert <b@x>\r\n\r\ndrei\r\n");
    save("Archiv", "From: c@x\r\nSubject: Gamma\r\n\r\nmai vier\r\n");
    ASSERT_EQ(imap_.doveadm({"flags", "add", "-u", kReadingUser, "\\Flagged", "mailbox", "INBOX", "uid", "2"}).exit_code, 0);
    const std::string inbox = bridge::short_hash_id('b', "INBOX");
    const std::string a1 = id("INBOX", 1), a2 = id("INBOX", 2), a3 = id("INBOX", 3), b1 = id("Archiv", 1);
    // The whole response is returned, name included, so that the error case at the end can be read
    // with the same helper.
    auto query = [&](json arguments) {
        json r = batch(json::array({json::array({"Email/query", arguments, "q"})}))[0];
        return r;
    };
    auto ids = [&](json arguments) { return query(std::move(arguments))[1]["ids"]; };
    // Without a sort the newest message comes first.
    EXPECT_EQ(ids({{"filter", {{"inMailbox", inbox}}}}), json::array({a3, a2, a1}));
    EXPECT_EQ(ids({{"filter", {{"inMailbox", inbox}}}, {"sort", {{{"property", "receivedAt"}, {"isAscending", true}}}}}),
              json::array({a1, a2, a3}));
    // Subjects ignore case, descending; no subject comes last.
    EXPECT_EQ(ids({{"filter", {{"inMailbox", inbox}}}, {"sort", {{{"property", "subject"}}}}}), json::array({a1, a2, a3}));
    EXPECT_EQ(ids({{"filter", {{"inMailbox", inbox}}}, {"sort", {{{"property", "from"}, {"isAscending", true}}}}}),
              json::array({a2, a3, a1}));
    // As written here the messages have 26, 45 and 53 bytes, in the order third, first, second.
    EXPECT_EQ(ids({{"filter", {{"inMailbox", inbox}}}, {"sort", {{{"property", "size"}, {"isAscending", true}}}}}),
              json::array({a3, a1, a2}));
    // Without inMailbox every folder is searched.
    json all = query({{"filter", {{"text", "mai"}}}, {"sort", {{{"property", "subject"}, {"isAscending", true}}}}});
    EXPECT_EQ(all[1]["ids"], json::array({a1, b1})) << all;
    EXPECT_EQ(all[1]["total"], 2);
    // Operators: OR is the union, AND the intersection, NOT what no condition matches.
    json from_z = {{"from", "z@x"}}, flagged = {{"hasKeyword", "$flagged"}};
    // The mailbox stands beside the operator and limits its result: NOT gives only the third INBOX
    // message, not the one in Archiv. The ids are sorted because only the set matters here.
    auto op = [&](const char* name) {
        json r = ids({{"filter", {{"inMailbox", inbox}, {"operator", name}, {"conditions", {from_z, flagged}}}}});
        std::sort(r.begin(), r.end());
        return r;
    };
    json either = json::array({a1, a2});
    std::sort(either.begin(), either.end());
    EXPECT_EQ(op("OR"), either);
    EXPECT_EQ(op("AND"), json::array());
    EXPECT_EQ(op("NOT"), json::array({a3}));
    // An OR without conditions matches nothing.
    EXPECT_EQ(ids({{"filter", {{"operator", "OR"}, {"conditions", json::array()}}}}), json::array());
    // Paging.
    json page = query({{"filter", {{"inMailbox", inbox}}}, {"position", -5}, {"limit", 2}})[1];
    EXPECT_EQ(page["ids"], json::array({a3, a2}));
    EXPECT_EQ(page["position"], 0);
    EXPECT_EQ(page["total"], 3);
    // A position past the end is no error: the page is empty and the position comes back as asked.
    page = query({{"filter", {{"inMailbox", inbox}}}, {"position", 100}})[1];
    EXPECT_EQ(page["ids"], json::array());
    EXPECT_EQ(page["position"], 100);
    // An unknown mailbox gives an empty result, not an error and not a search of all folders.
    EXPECT_EQ(query({{"filter", {{"inMailbox", "bunbekannt"}}}})[1]["total"], 0);
    // A date that is no UTCDate is the call's error, never text in a command.
    json bad = query({{"filter", {{"after", "heute\r\nA1 LOGOUT"}}}});
    EXPECT_EQ(bad[0], "error");
    EXPECT_EQ(bad[1]["type"], "invalidArguments");
}

// Subjects and senders ignore the case of every letter, not only of ASCII ones: "Ölpreis" sorts with
// "ölpreis" after "öko", and "Émile" with "émile" after "édith".
TEST_F(EmailReading, SortKeysIgnoreTheCaseOfEveryLetter) {
    save("INBOX", "From: =?utf-8?Q?=C3=89mile?= <e@x>\r\nSubject: =?utf-8?Q?=C3=96lpreis?=\r\n\r\na\r\n");
    save("INBOX", "From: =?utf-8?Q?=C3=A9dith?= <d@x>\r\nSubject: =?utf-8?Q?=C3=B6ko?=\r\n\r\nb\r\n");
    save("INBOX", "From: Zora <z@x>\r\nSubject: Zug\r\n\r\nc\r\n");
    const std::string inbox = bridge::short_hash_id('b', "INBOX");
    const std::string a1 = id("INBOX", 1), a2 = id("INBOX", 2), a3 = id("INBOX", 3);
    auto ids = [&](const char* property) {
        json arguments = {{"filter", {{"inMailbox", inbox}}}, {"sort", {{{"property", property}, {"isAscending", true}}}}};
        return batch(json::array({json::array({"Email/query", arguments, "q"})}))[0][1]["ids"];
    };
    // Were only ASCII letters folded, "Ölpreis" would come before "öko", since the bytes of Ö are
    // lower than those of ö. "Zug" is first because z sorts before any non-ASCII letter, so the
    // order is not that of a dictionary.
    EXPECT_EQ(ids("subject"), json::array({a3, a2, a1}));
    // The key is the display name: by address, d@x and e@x would come before z@x.
    EXPECT_EQ(ids("from"), json::array({a3, a2, a1}));
}

}  // namespace
}  // namespace vn::test
