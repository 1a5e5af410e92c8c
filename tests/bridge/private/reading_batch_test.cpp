// Reading a private account's mail in one JMAP batch against a real dovecot filled with the crafted
// messages of data/messages: the whole answer must equal data/reading_batch.json (ids written as
// "{FOLDER.UID}", since dovecot picks the UIDVALIDITY). Set VARNELO_WRITE_TEST_DATA=1 to write the
// file anew from the answer, then read every change before keeping it.
#include <gtest/gtest.h>

#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include "bridge/private/private_peers.h"
#include "testkit.h"

namespace vn::test {
namespace {

// The one mailbox user of the dovecot peer. The same name and password go to the base fixture, and
// the doveadm calls below address the mailbox by this name.
constexpr const char* kStackUser = "lese@example.test";
constexpr const char* kStackPassword = "stapel-2718";

// One message of the fill. The position in kCrafted fixes the UID: the nth entry of a folder gets
// UID n there, so INBOX holds 1 to 4 and Archiv holds 1. Inserting or reordering entries shifts
// the ids which both tests and the kept answer rely on.
struct Crafted {
    const char* file;
    const char* folder;
    const char* received;  // the internal date dovecot reports, set through the maildir file's time
};
// In UID order per folder; receivedAt order differs from UID order on purpose.
constexpr Crafted kCrafted[] = {
    {"01-wurzel.eml", "INBOX", "2026-12-15 08:05:00"},
    {"02-antwort-references.eml", "INBOX", "2026-12-16 08:31:00"},
    {"03-bilder.eml", "INBOX", "2026-12-14 23:20:00"},
    {"05-kaputte-grenze.eml", "INBOX", "2026-12-13 12:01:00"},
    {"04-antwort-in-reply-to.eml", "Archiv", "2026-12-17 06:01:00"},
};

std::filesystem::path data_dir() { return source_dir() / "bridge" / "private" / "data"; }

// Zeroed first, because strptime writes only the fields its format names.
std::time_t utc_time(const char* text) {
    std::tm tm{};
    ::strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    // timegm takes the fields as UTC, whatever zone the machine runs in. With local time one hour
    // behind UTC, 2026-12-14 23:20 would become 00:20 UTC on the 15th, and 03-bilder.eml would
    // cross the midnight the date filters cut at.
    return ::timegm(&tm);
}

// Lists both maildir subfolders, as a delivered message may lie in either. A folder that cannot be
// opened counts as empty, since the error code keeps the iterator from throwing. The sorted set is
// what set_difference in SetUp needs.
std::set<std::filesystem::path> maildir_files(const std::filesystem::path& folder) {
    std::set<std::filesystem::path> files;
    for (const char* sub : {"new", "cur"}) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder / sub, ec)) files.insert(e.path());
    }
    return files;
}

// Fills the mailbox anew for each test: save the messages, set their dates, then their flags. The
// tests only read afterwards.
class ReadingBatch : public PrivatePeersTest {
protected:
    ReadingBatch() : PrivatePeersTest(kStackUser, kStackPassword) {}
    void SetUp() override {
        PrivatePeersTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so it has to be asked for
        // here before the peers are used.
        if (HasFatalFailure()) return;
        add_account();
        ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kStackUser, "Archiv"}).exit_code, 0);
        for (const auto& c : kCrafted) {
            auto folder = imap_.maildir(kStackUser, c.folder);
            // The name of the saved file is not known beforehand, so it is found by comparing the
            // folder's files before and after the save.
            auto before = maildir_files(folder);
            save(c.folder, read_file(data_dir() / "messages" / c.file));
            auto after = maildir_files(folder);
            std::vector<std::filesystem::path> added;
            std::ranges::set_difference(after, before, std::back_inserter(added));
            // Exactly one new file is required; with none or several, the date below could land on
            // the wrong message.
            ASSERT_EQ(added.size(), 1u) << c.file;
            ::utimbuf times{utc_time(c.received), utc_time(c.received)};
            // Access and modification time get the same value. This comes before the flags are set
            // and before anything is queried, so that no step sees the date of the save.
            ASSERT_EQ(::utime(added.front().c_str(), &times), 0) << added.front();
        }
        auto flag = [&](const char* flag, const char* folder, const char* uid) {
            ASSERT_EQ(imap_.doveadm({"flags", "add", "-u", kStackUser, flag, "mailbox", folder, "uid", uid}).exit_code, 0);
        };
        // After these four calls INBOX 1 and Archiv 1 are seen, INBOX 2 carries a keyword of its
        // own, INBOX 3 is flagged and INBOX 4 has nothing set. The keyword filters below count on
        // exactly this spread.
        flag("\\Seen", "INBOX", "1");
        flag("$Wichtig", "INBOX", "2");
        flag("\\Flagged", "INBOX", "3");
        flag("\\Seen", "Archiv", "1");
    }
    // Every message's flags as doveadm sees them, without \Recent, which selecting a folder ends.
    std::string flags() {
        // Splitting on white space and joining with single spaces makes two calls comparable even
        // if the column padding differs.
        std::istringstream out(imap_.doveadm({"fetch", "-u", kStackUser, "mailbox uid flags", "ALL"}).out);
        std::string kept, word;
        while (out >> word)
            if (word != "\\Recent") kept += word + " ";
        return kept;
    }

    // The answer with every email id of the fill written as "{FOLDER.UID}".
    std::string normalized(const json& answer) {
        std::string text = answer.dump(2);
        // Counts the UIDs per folder as the fill assigned them: the fifth entry is the first of
        // Archiv and so becomes "{Archiv.1}", not 5.
        std::map<std::string, unsigned> next;
        for (const auto& c : kCrafted) {
            unsigned uid = ++next[c.folder];
            std::string id = email_id(c.folder, uid), name = "{" + std::string(c.folder) + "." + std::to_string(uid) + "}";
            for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + name.size()))
                text.replace(at, id.size(), name);
        }
        return text;
    }
};

TEST_F(ReadingBatch, OneBatchFromFoldersToThreadsMatchesTheKeptAnswer) {
    // Without this check, two empty flag listings would compare as equal at the end and prove
    // nothing.
    ASSERT_NE(flags().find("\\Seen"), std::string::npos);
    const std::string flags_before = flags();
    const std::string inbox = bridge::short_hash_id('b', "INBOX");
    const json properties = {"subject", "from", "to", "threadId", "preview", "keywords", "hasAttachment", "sentAt",
                             "receivedAt", "mailboxIds", "header:List-Id:asText"};
    // Later calls take their ids from earlier ones by call id: g-some and g-full from q-all, and t
    // from the threadId of each email in g-some. The order of the calls therefore matters.
    json responses = jmap_batch(json::array({
        json::array({"Mailbox/get", json::object(), "m"}),
        json::array({"Email/query", {{"filter", {{"inMailbox", inbox}}}}, "q-inbox"}),
        json::array({"Email/query", {{"filter", {{"inMailbox", inbox}}}, {"sort", {{{"property", "subject"}, {"isAscending", true}}}}},
                     "q-subject"}),
        json::array({"Email/query", json::object(), "q-all"}),
        json::array({"Email/get", {{"#ids", {{"resultOf", "q-all"}, {"name", "Email/query"}, {"path", "/ids"}}}, {"properties", properties}},
                     "g-some"}),
        json::array({"Email/get", {{"#ids", {{"resultOf", "q-all"}, {"name", "Email/query"}, {"path", "/ids"}}}}, "g-full"}),
        json::array({"Thread/get", {{"#ids", {{"resultOf", "g-some"}, {"name", "Email/get"}, {"path", "/list/*/threadId"}}}}, "t"}),
    }));
    const std::string actual = normalized(responses);
    const auto kept = data_dir() / "reading_batch.json";
    // Written before the file is read back, so a run with the variable set compares the answer
    // with itself.
    if (std::getenv("VARNELO_WRITE_TEST_DATA")) write_file(kept, actual + "\n");
    auto expected = parse_json(read_file(kept));
    ASSERT_TRUE(expected) << kept;
    // Compared as parsed JSON, so indentation and key order in the kept file do not count, while
    // the order of lists does.
    EXPECT_EQ(parse_json(actual), *expected) << actual;

    // Reading changed no flag.
    EXPECT_EQ(flags(), flags_before);
}

// Filters over every folder against dovecot's own SEARCH: text (also non-ASCII, in a QP and a Latin-1
// body), addresses, keywords, internal dates, attachments and the operators, nested too. Results come
// newest first by internal date.
TEST_F(ReadingBatch, FiltersSearchTextKeywordsDatesAndCombinations) {
    // By internal date, newest first, the messages run a1, i2, i1, i3, i4; each expected list
    // below keeps that order.
    const std::string a1 = email_id("Archiv", 1), i1 = email_id("INBOX", 1), i2 = email_id("INBOX", 2),
                      i3 = email_id("INBOX", 3), i4 = email_id("INBOX", 4);
    // In the NOT case no condition may hold: a1 and i1 drop out as seen, i3 and i4 for their
    // attachments, which leaves i2. The range from the 14th to the 16th keeps i3 (14th, 23:20) and
    // i1 (15th, 08:05), newest first.
    const std::pair<const char*, json> cases[] = {
        {R"j({"text": "Ausflug"})j", {a1, i3}},
        {R"j({"text": "übermorgen"})j", {i2, i1}},
        {R"j({"from": "anna@example.org"})j", {a1, i2}},
        {R"j({"subject": "grüße"})j", {i2, i1}},
        {R"j({"hasKeyword": "$seen"})j", {a1, i1}},
        {R"j({"notKeyword": "$seen"})j", {i2, i3, i4}},
        {R"j({"hasKeyword": "$Wichtig"})j", {i2}},
        {R"j({"hasKeyword": "$flagged", "notKeyword": "$seen"})j", {i3}},
        {R"j({"hasKeyword": "()"})j", json::array()},
        {R"j({"after": "2026-12-15T00:00:00Z"})j", {a1, i2, i1}},
        {R"j({"before": "2026-12-15T00:00:00Z"})j", {i3, i4}},
        {R"j({"after": "2026-12-14T00:00:00Z", "before": "2026-12-16T00:00:00Z"})j", {i1, i3}},
        {R"j({"hasAttachment": true})j", {i3, i4}},
        {R"j({"operator": "OR", "conditions": [{"from": "bert"}, {"hasKeyword": "$seen"}]})j", {a1, i1, i3}},
        {R"j({"operator": "AND", "conditions": [{"text": "Ausflug"}, {"notKeyword": "$seen"}]})j", {i3}},
        {R"j({"operator": "NOT", "conditions": [{"hasKeyword": "$seen"}, {"hasAttachment": true}]})j", {i2}},
        {R"j({"operator": "OR", "conditions": [{"operator": "AND", "conditions": [{"from": "anna"}, {"hasKeyword": "$seen"}]},
                                              {"operator": "NOT", "conditions": [{"text": "e"}]}]})j", {a1}},
        {R"j({"operator": "AND", "conditions": []})j", json::array()},
    };
    // All filters go out as one batch, with the row number as call id.
    json calls = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        calls.push_back(json::array({"Email/query", {{"filter", *parse_json(cases[i].first)}}, std::to_string(i)}));
    json responses = jmap_batch(calls);
    // Has to hold before the loop, which pairs answers and rows by index.
    ASSERT_EQ(responses.size(), std::size(cases)) << responses;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A call that fails is answered under the name "error", so this tells a refused filter
        // from one that finds nothing.
        EXPECT_EQ(responses[i][0], "Email/query") << cases[i].first << responses[i];
        EXPECT_EQ(responses[i][1]["ids"], cases[i].second) << cases[i].first;
    }
}

}  // namespace
}  // namespace vn::test
