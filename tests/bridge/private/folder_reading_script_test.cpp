// Reading a private account against scripted IMAP servers, for what dovecot never does: folders the
// server refuses to count or open, a folder name holding a line break, another client's flag change in
// the middle of an answer, a server that answers every STATUS slowly, a folder full of bodies, and a list
// view's answer refused halfway, and a batch of whole bodies refused halfway.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/api_fixture.h"
#include "bridge/private_accounts.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_sessions.h"
#include "peers/bridge_support.h"
#include "peers/script_server.h"
#include "store/accounts.h"
#include "store/ext_accounts.h"
#include "store/offline_store.h"
#include "store/response_cache.h"

namespace vn::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kReaderUser = "f@example.test";
constexpr const char* kReaderPassword = "ordner-5813";

std::vector<Step> then(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void append(std::vector<Step>& a, const std::vector<Step>& b) { a.insert(a.end(), b.begin(), b.end()); }

// Greeting, LOGIN and a LIST answer of the folders given (as LIST data after "* LIST () \".\" ").
std::vector<Step> listing_after_login(const std::vector<std::string>& listed) {
    std::string list;
    for (const auto& l : listed) list += "* LIST () \".\" " + l + "\r\n";
    return {Step::send("* OK bereit\r\n"), Step::read(), Step::reply("OK angemeldet"), Step::read(), Step::send(list),
            Step::reply("OK gelistet")};
}

// A first call whose FETCH is refused after `refused` was sent, then a second call (the session's check
// first) whose FETCH sends `whole`; `select` is what each call sends before its FETCH.
std::vector<Step> refused_then_whole(const std::vector<Step>& select, const std::string& refused,
                                     const std::string& whole, const std::string& whole_reply) {
    std::vector<Step> script = then(listing_after_login({"\"INBOX\""}), select);
    append(script, {Step::read(), Step::send(refused), Step::reply("NO zu beschaeftigt"), Step::read(), Step::reply("OK noop")});
    append(script, select);
    append(script, {Step::read(), Step::send(whole), Step::reply(whole_reply), Step::stall()});
    return script;
}

// The folder names in the order the bridge walks them: by mailbox id.
std::vector<std::string> walk_order(std::vector<std::string> names) {
    std::ranges::sort(names, {}, [](const std::string& n) { return bridge::short_hash_id('b', n); });
    return names;
}

class ScriptedReading : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        TestCa::trusted();
        EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    }
    Account add_account(std::uint16_t imap_port) {
        Account a = imap_account("127.0.0.1", imap_port, TransportSecurity::tls, kReaderUser, kReaderPassword);
        EXPECT_TRUE(store::save_ext_account(*store_, a));
        return *bridge::find_private_account(*store_, "ext:1");
    }
    json batch(const json& calls, int status = 200) {
        LocalRoads real = roads();
        real.private_account = default_local_roads().private_account;
        auto answer = request_on(std::move(real), "POST", "/api/jmap", json{{"accountId", "ext:1"}, {"calls", calls}}.dump());
        EXPECT_EQ(answer.status, status) << body_of(answer);
        return parse_json(body_of(answer)).value_or(json())["methodResponses"];
    }
};

// A folder whose STATUS and SELECT the server refuses, and one whose name holds CR LF, cost the call
// nothing but their own counts and results; a flag change another client made, announced amid the
// query's FETCH answers, is no result.
TEST_F(ScriptedReading, RefusedAndUnsendableFoldersAndUnaskedFetchesLeaveTheRestAnswered) {
    const std::string broken_name = "Neu\r\nZeile";
    std::vector<Step> steps = listing_after_login({"\"INBOX\"", "\"Kaputt\"", "{10}\r\n" + broken_name, "\"Archiv\""});
    const auto order = walk_order({"INBOX", "Kaputt", broken_name, "Archiv"});
    // Mailbox/get: one STATUS per folder that can be named.
    for (const auto& name : order) {
        if (name == broken_name) continue;
        if (name == "Kaputt") append(steps, {Step::read(), Step::reply("NO [NOPERM] nicht fuer dich")});
        else
            append(steps, {Step::read(), Step::send("* STATUS \"" + name + "\" (MESSAGES 2 UNSEEN 1)\r\n"),
                                              Step::reply("OK status")});
    }
    // Email/query over all folders: SELECT and SEARCH per folder, then the sort keys per folder.
    for (const auto& name : order) {
        if (name == broken_name) continue;
        if (name == "Kaputt") {
            append(steps, {Step::read(), Step::reply("NO [NOPERM] nicht fuer dich")});
            continue;
        }
        const bool inbox = name == "INBOX";
        append(steps, {Step::read(), Step::send(inbox ? "* OK [UIDVALIDITY 5] ok\r\n" : "* OK [UIDVALIDITY 6] ok\r\n"),
                                          Step::reply("OK gewaehlt"), Step::read(),
                                          Step::send(inbox ? "* SEARCH 3 4\r\n" : "* SEARCH 1\r\n"), Step::reply("OK gesucht")});
    }
    auto header = [](unsigned seq, unsigned uid, const char* date) {
        return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " INTERNALDATE \"" + date +
               "\" RFC822.SIZE 10 BODY[HEADER.FIELDS (FROM SUBJECT)] {2}\r\n\r\n)\r\n";
    };
    append(steps, {
        Step::read(), Step::send("* OK [UIDVALIDITY 6] ok\r\n"), Step::reply("OK gewaehlt"),  // Archiv
        Step::read(), Step::send(header(1, 1, "01-Jan-2024 10:00:00 +0000")), Step::reply("OK geholt"),
        Step::read(), Step::send("* OK [UIDVALIDITY 5] ok\r\n"), Step::reply("OK gewaehlt"),  // INBOX
        Step::read(),
        Step::send(header(2, 4, "03-Jan-2024 10:00:00 +0000") + "* 7 FETCH (UID 12 FLAGS (\\Seen))\r\n" +
                   header(9, 12, "04-Jan-2024 10:00:00 +0000") + header(1, 3, "02-Jan-2024 10:00:00 +0000") +
                   header(2, 4, "03-Jan-2024 10:00:00 +0000")),
        Step::reply("OK geholt"), Step::stall()});
    ScriptServer imap(std::move(steps), true);
    add_account(imap.port());

    auto answers = batch(json::array({json::array({"Mailbox/get", {{"accountId", "ext:1"}}, "m"}),
                                      json::array({"Email/query", {{"accountId", "ext:1"}, {"filter", json::object()}}, "q"})}));
    ASSERT_EQ(answers.size(), 2u) << answers;
    ASSERT_EQ(answers[0][0], "Mailbox/get") << answers[0];
    const json& list = answers[0][1]["list"];
    ASSERT_EQ(list.size(), 4u) << list;
    for (const auto& mailbox : list) {
        const bool counted = mailbox["name"] == "INBOX" || mailbox["name"] == "Archiv";
        EXPECT_EQ(mailbox.contains("totalEmails"), counted) << mailbox;
        if (counted) {
            EXPECT_EQ(mailbox["totalEmails"], 2);
            EXPECT_EQ(mailbox["unreadEmails"], 1);
        }
    }
    ASSERT_EQ(answers[1][0], "Email/query") << answers[1];
    const json& query = answers[1][1];
    EXPECT_EQ(query["total"], 3) << query;
    EXPECT_EQ(query["ids"], json::array({bridge::private_email_id("INBOX", 5, 4), bridge::private_email_id("INBOX", 5, 3),
                                         bridge::private_email_id("Archiv", 6, 1)}));
}

// Each STATUS answered after half a second, well within the idle limit: the request as a whole still
// ends at its own limit instead of waiting for every folder, and is answered as an unreachable account.
TEST_F(ScriptedReading, ASlowStatusForEveryFolderMeetsTheRequestLimit) {
    std::vector<std::string> names;
    for (int i = 1; i <= 8; ++i) names.push_back("\"Ordner" + std::to_string(i) + "\"");
    std::vector<Step> steps = listing_after_login(names);
    for (std::size_t i = 0; i < names.size(); ++i)
        append(steps, {Step::read(), Step::pause(500), Step::send("* STATUS x (MESSAGES 1)\r\n"),
                                          Step::reply("OK status")});
    ScriptServer imap(std::move(steps), true);
    auto slot = bridge::private_slot(*state_, add_account(imap.port()));
    slot->entry.net.answer = 1s;
    slot->entry.net.request = 1200ms;

    batch(json::array({json::array({"Mailbox/get", {{"accountId", "ext:1"}}, "m"})}), 503);
    auto lines = imap.finish();
    EXPECT_LT(lines.size(), 2u + names.size()) << json(lines).dump(1);
    EXPECT_FALSE(slot->entry.net.deadline);  // the next request gets its own
}

// Email/get with body properties: the whole messages come in batches of at most 50 and 16 MiB (by
// RFC822.SIZE), fill the message cache the downloads use, and a second read fetches none again.
TEST_F(ScriptedReading, BodiesComeInBoundedBatchesAndFillTheMessageCache) {
    constexpr unsigned kCount = 53;
    auto size_of = [](unsigned uid) { return uid == 52 ? std::size_t(17u << 20) : std::size_t(100); };
    auto message = [](unsigned uid) { return "Subject: Nummer " + std::to_string(uid) + "\r\n\r\nText\r\n"; };
    std::string meta, set;
    for (unsigned uid = 1; uid <= kCount; ++uid) {
        meta += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () RFC822.SIZE " +
                std::to_string(size_of(uid)) + ")\r\n";
        set += (uid > 1 ? "," : "") + std::to_string(uid);
    }
    auto bodies = [&](unsigned from, unsigned to) {
        std::string out;
        for (unsigned uid = from; uid <= to; ++uid)
            out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
                   std::to_string(message(uid).size()) + "}\r\n" + message(uid) + ")\r\n";
        return out;
    };
    std::vector<Step> read_meta{Step::read(), Step::send("* OK [UIDVALIDITY 5] ok\r\n"), Step::reply("OK gewaehlt"),
                                Step::read(), Step::send(meta), Step::reply("OK geholt")};
    std::vector<Step> script = then(listing_after_login({"\"INBOX\""}), read_meta);
    append(script, {Step::read(), Step::send(bodies(1, 50)), Step::reply("OK"), Step::read(), Step::send(bodies(51, 51)),
                    Step::reply("OK"), Step::read(), Step::send(bodies(52, 52)), Step::reply("OK"), Step::read(),
                    Step::send(bodies(53, 53)), Step::reply("OK"),
                    // the second batch: the session's check, then no body at all
                    Step::read(), Step::reply("OK noop")});
    append(script, read_meta);
    append(script, {Step::stall()});
    ScriptServer imap(std::move(script), true);
    auto slot = bridge::private_slot(*state_, add_account(imap.port()));
    json ids = json::array();
    for (unsigned uid = 1; uid <= kCount; ++uid) ids.push_back(bridge::private_email_id("INBOX", 5, uid));
    json get{{"accountId", "ext:1"}, {"ids", ids}, {"properties", {"id", "subject", "bodyValues"}}};
    for (int round = 0; round < 2; ++round) {
        auto answers = batch(json::array({json::array({"Email/get", get, "g"})}));
        ASSERT_EQ(answers[0][0], "Email/get") << answers;
        const json& list = answers[0][1]["list"];
        ASSERT_EQ(list.size(), kCount) << round;
        EXPECT_EQ(list[51]["id"], ids[51]);
        EXPECT_EQ(list[51]["subject"], "Nummer 52") << round;
    }
    auto kept = store::cache_get(*store_, store::active_account_key(*store_), "ext-raw:ext:1:" + ids[2].get<std::string>());
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::string(kept->body.begin(), kept->body.end()), message(3));

    // The session lives on between requests, bound by no request's end.
    ASSERT_TRUE(slot->entry.session);
    EXPECT_FALSE(slot->entry.session->ceiling());
    slot->entry.session.reset();  // closes the connection so that the script ends
    auto lines = imap.finish();
    ASSERT_EQ(lines.size(), 11u) << json(lines).dump(1);
    EXPECT_EQ(lines[3], "a4 UID FETCH " + set + " (UID FLAGS INTERNALDATE RFC822.SIZE)");
    EXPECT_EQ(lines[4], "a5 UID FETCH " + set.substr(0, set.find(",51")) + " (UID BODY.PEEK[])");
    EXPECT_EQ(lines[5], "a6 UID FETCH 51 (UID BODY.PEEK[])");
    EXPECT_EQ(lines[6], "a7 UID FETCH 52 (UID BODY.PEEK[])");
    EXPECT_EQ(lines[7], "a8 UID FETCH 53 (UID BODY.PEEK[])");
    EXPECT_EQ(lines[10], "a11 UID FETCH " + set + " (UID FLAGS INTERNALDATE RFC822.SIZE)");
}

// The whole bodies' Emails are built as the bodies arrive: a batch refused after part of its answer gives
// every one of its Emails without a body and keeps none of them, so that the next reading fetches them.
TEST_F(ScriptedReading, ABodyBatchRefusedHalfwayKeepsNothingOfIt) {
    constexpr unsigned kCount = 45;  // a wake of the builder and a rest
    auto message = [](unsigned uid) { return "Subject: Ganz " + std::to_string(uid) + "\r\n\r\nText\r\n"; };
    std::string meta, set;
    for (unsigned uid = 1; uid <= kCount; ++uid) {
        meta += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS () RFC822.SIZE " +
                std::to_string(message(uid).size()) + ")\r\n";
        set += (uid > 1 ? "," : "") + std::to_string(uid);
    }
    auto bodies = [&](unsigned to) {
        std::string out;
        for (unsigned uid = 1; uid <= to; ++uid)
            out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
                   std::to_string(message(uid).size()) + "}\r\n" + message(uid) + ")\r\n";
        return out;
    };
    std::vector<Step> read_meta{Step::read(), Step::send("* OK [UIDVALIDITY 5] ok\r\n"), Step::reply("OK gewaehlt"),
                                Step::read(), Step::send(meta), Step::reply("OK geholt")};
    ScriptServer imap(refused_then_whole(read_meta, bodies(40), bodies(kCount), "OK"), true);
    auto slot = bridge::private_slot(*state_, add_account(imap.port()));
    json ids = json::array();
    for (unsigned uid = 1; uid <= kCount; ++uid) ids.push_back(bridge::private_email_id("INBOX", 5, uid));
    json get{{"accountId", "ext:1"}, {"ids", ids}, {"properties", {"id", "subject", "bodyValues"}}};
    auto kept = [&](unsigned uid) {
        return store::cache_get(*store_, store::active_account_key(*store_), "ext-raw:ext:1:" + ids[uid - 1].get<std::string>());
    };

    auto refused = batch(json::array({json::array({"Email/get", get, "g"})}));
    ASSERT_EQ(refused[0][0], "Email/get") << refused;
    const json& empty = refused[0][1]["list"];
    ASSERT_EQ(empty.size(), kCount) << refused;
    json bare = empty[kCount - 1];  // one whose body never came
    bare.erase("id");
    EXPECT_EQ(bare.value("subject", json()), nullptr) << bare;
    for (unsigned k = 0; k < kCount; ++k) {
        json email = empty[k];
        EXPECT_EQ(email["id"], ids[k]);
        email.erase("id");
        EXPECT_EQ(email, bare) << k;
    }
    EXPECT_FALSE(kept(1));
    EXPECT_FALSE(kept(40));

    auto answers = batch(json::array({json::array({"Email/get", get, "g"})}));
    ASSERT_EQ(answers[0][0], "Email/get") << answers;
    const json& list = answers[0][1]["list"];
    ASSERT_EQ(list.size(), kCount) << answers;
    for (unsigned k = 0; k < kCount; ++k) EXPECT_EQ(list[k]["subject"], "Ganz " + std::to_string(k + 1)) << k;
    auto again = kept(40);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::string(again->body.begin(), again->body.end()), message(40));

    slot->entry.session.reset();  // closes the connection so that the script ends
    auto lines = imap.finish();
    ASSERT_EQ(lines.size(), 9u) << json(lines).dump(1);
    EXPECT_EQ(lines[4], "a5 UID FETCH " + set + " (UID BODY.PEEK[])");
    EXPECT_EQ(lines[8], "a9 UID FETCH " + set + " (UID BODY.PEEK[])");
}

// "attachments" alone needs the whole message: an attachment behind the first 64 KiB would be missing
// from a prefix.
TEST_F(ScriptedReading, AttachmentsAloneReadTheWholeMessage) {
    const std::string message = "Subject: Anhang\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"g\"\r\n\r\n"
                                "--g\r\nContent-Type: text/plain\r\n\r\n" + std::string(70000, 'x') +
                                "\r\n--g\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
                                "filename=\"spaet.pdf\"\r\n\r\nPDF\r\n--g--\r\n";
    const std::string meta = "* 1 FETCH (UID 1 FLAGS () RFC822.SIZE " + std::to_string(message.size()) + ")\r\n";
    const std::string body = "* 1 FETCH (UID 1 BODY[] {" + std::to_string(message.size()) + "}\r\n" + message + ")\r\n";
    std::vector<Step> script = listing_after_login({"\"INBOX\""});
    append(script, {Step::read(), Step::send("* OK [UIDVALIDITY 5] ok\r\n"), Step::reply("OK gewaehlt"), Step::read(),
                    Step::send(meta), Step::reply("OK geholt"), Step::read(), Step::send(body), Step::reply("OK"),
                    Step::stall()});
    ScriptServer imap(std::move(script), true);
    auto slot = bridge::private_slot(*state_, add_account(imap.port()));
    json get{{"accountId", "ext:1"}, {"ids", {bridge::private_email_id("INBOX", 5, 1)}}, {"properties", {"id", "attachments"}}};
    auto answers = batch(json::array({json::array({"Email/get", get, "g"})}));
    ASSERT_EQ(answers[0][0], "Email/get") << answers;
    const json& attachments = answers[0][1]["list"][0]["attachments"];
    ASSERT_EQ(attachments.size(), 1u) << answers;
    EXPECT_EQ(attachments[0]["name"], "spaet.pdf");
    slot->entry.session.reset();
    auto lines = imap.finish();
    ASSERT_GE(lines.size(), 5u) << json(lines).dump(1);
    EXPECT_EQ(lines[3], "a4 UID FETCH 1 (UID FLAGS INTERNALDATE RFC822.SIZE)");
}

// The list view's Emails are built while the FETCH answer still arrives: a refusal after part of the
// answer fails the call with nothing of that part in it, the next call on the same session reads all,
// in the order asked, and a FETCH no one asked for is no Email.
TEST_F(ScriptedReading, TheListViewBuildsItsEmailsAsTheAnswerArrives) {
    constexpr unsigned kCount = 70;  // two wakes of the builder and a rest
    auto prefixes = [](unsigned to) {
        std::string out;
        for (unsigned uid = 1; uid <= to; ++uid) {
            const std::string m = "Subject: Liste " + std::to_string(uid) + "\r\n\r\nVorschau " + std::to_string(uid) + "\r\n";
            out += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " FLAGS (\\Seen) RFC822.SIZE " +
                   std::to_string(m.size()) + " BODY[]<0> {" + std::to_string(m.size()) + "}\r\n" + m + ")\r\n";
            if (uid == 35) out += "* 99 FETCH (UID 999 FLAGS (\\Seen))\r\n";
        }
        return out;
    };
    const std::vector<Step> select{Step::read(), Step::send("* OK [UIDVALIDITY 5] ok\r\n"), Step::reply("OK gewaehlt")};
    ScriptServer imap(refused_then_whole(select, prefixes(40), prefixes(kCount), "OK geholt"), true);
    auto slot = bridge::private_slot(*state_, add_account(imap.port()));
    json ids = json::array();
    for (unsigned uid = kCount; uid >= 1; --uid) ids.push_back(bridge::private_email_id("INBOX", 5, uid));
    json get{{"accountId", "ext:1"}, {"ids", ids}, {"properties", {"id", "subject", "preview", "keywords"}}};

    auto refused = batch(json::array({json::array({"Email/get", get, "g"})}));
    EXPECT_EQ(refused[0][0], "error") << refused;
    EXPECT_EQ(refused[0][1]["type"], "serverFail") << refused;

    auto answers = batch(json::array({json::array({"Email/get", get, "g"})}));
    ASSERT_EQ(answers[0][0], "Email/get") << answers;
    const json& list = answers[0][1]["list"];
    ASSERT_EQ(list.size(), kCount) << answers;
    EXPECT_EQ(answers[0][1]["notFound"], json::array());
    for (unsigned k = 0; k < kCount; ++k) {
        const unsigned uid = kCount - k;
        EXPECT_EQ(list[k], (json{{"id", ids[k]},
                                 {"keywords", {{"$seen", true}}},
                                 {"preview", "Vorschau " + std::to_string(uid)},
                                 {"subject", "Liste " + std::to_string(uid)}}))
            << k;
    }
    slot->entry.session.reset();  // closes the connection so that the script ends
    auto lines = imap.finish();
    ASSERT_EQ(lines.size(), 7u) << json(lines).dump(1);
    EXPECT_EQ(lines[4], "a5 NOOP");
    EXPECT_TRUE(lines[6].starts_with("a7 UID FETCH 70,69,68,")) << lines[6];
    EXPECT_TRUE(lines[6].ends_with(" (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]<0.65536>)")) << lines[6];
}

}  // namespace
}  // namespace vn::test
