// Offline answers: what the web interface gets from the offline store while the server is away, on a
// real store, by the router and by the offline decision itself.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "api/offline_answers.h"
#include "api_fixture.h"
#include "store/store_helpers.h"
#include "common/encoding.h"
#include "platform/clock.h"
#include "store/accounts.h"
#include "store/blobs.h"
#include "store/database.h"
#include "store/response_cache.h"
#include "store/vault.h"

namespace vn::test {
namespace {

// The account offline() uses unless a test passes another. Rows written by hand must carry it
// before the "|" of their key to belong to the same account.
constexpr const char* kAccount = "0123456789abcdef";

// Two ways lead to an answer here: request() goes through the router with a stubbed server, while
// offline() calls the offline decision directly and lets a test choose account, failure text and
// cacheability. The store is a real database file, so tests can also change or inspect its rows
// with sqlite_cli.
class OfflineTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // The clock starts at 1000 seconds and moves only when cache_emails advances it. Rows
        // inserted by hand carry 1500 or more in their last column and so count as newer.
        clock_ = std::make_shared<platform::TestClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
        store_->clock = clock_;
    }

    ApiResponse offline(std::string method, std::string path, std::string body, bool cacheable,
                        HeaderPairs headers = {}, std::string failure = "status 503", std::string account = kAccount) {
        // The cache key is hashed from the same method, path and body that are passed on, so a
        // test can plant a row with cache_request_hash and find it again through this helper.
        return answer_offline_now(*store_, account, method, path, store::cache_request_hash(method, path, as_bytes(body)),
                                  cacheable, headers, as_bytes(body), failure);
    }

    // One cached "Email/get" answer with these emails, written one second after the previous one.
    void cache_emails(const json& list, std::string part = {}) {
        clock_->advance(std::chrono::seconds(1));
        // Without a given part each call gets a new one, "row0", "row1" and so on, so a later call
        // adds a row and does not replace the earlier one.
        if (part.empty()) part = "row" + std::to_string(rows_++);
        json body = {{"methodResponses", json::array({json::array({"Email/get", {{"list", list}}, "0"})})}};
        EXPECT_TRUE(store::cache_put(*store_, kAccount, part, {200, {}, to_bytes(dump_json(body))}));
    }

    std::string search_body(std::string text, std::string calls = {}) {
        // The text is dumped as JSON before it is put into the batch, so a search for text with
        // quotes in it still gives a readable body.
        if (calls.empty()) calls = R"([["Email/query",{"filter":{"text":)" + dump_json(json(text)) + R"(}},"q"],["Email/get",{"#ids":{}},"g"]])";
        auto r = offline("POST", "/api/jmap", R"({"calls":)" + calls + "}", true);
        EXPECT_EQ(r.status, 200);
        // Every search made through this helper also checks that the offline marker is the last
        // header.
        EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"x-varnelo-offline", "1"}));
        return body_of(r);
    }
    json search(std::string text) { return *parse_json(search_body(std::move(text))); }

    static std::vector<std::string> ids_of(const json& answer) {
        // Reads the first response only, so the first call of the batch has to be the
        // "Email/query".
        return answer["methodResponses"][0][1]["ids"].get<std::vector<std::string>>();
    }

    // Makes the store's writes fail as busy: a second connection takes the write lock and holds it
    // until the test rolls back.
    void hold_database_lock() {
        {
            // The store's own connection gives up after 20 milliseconds, so the test does not sit
            // through a longer wait. The block ends the lock on the connection, which the store
            // needs again for its own calls.
            auto db = store_->connection.lock();
            sqlite3_busy_timeout(db->handle(), 20);
        }
        auto other = store::Database::open(dir_ / "offline.db");
        ASSERT_TRUE(other);
        // The connection moves into a member because closing it at the end of this function would
        // roll back its transaction and free the lock.
        other_ = std::move(*other);
        ASSERT_TRUE(other_.exec("begin immediate; update settings set value=value;"));
    }

    void cli_insert_unsealed() {
        // The single byte x'00' was not written through cache_put, so the search meets a row it
        // cannot open. Its time puts it ahead of the rows from cache_emails.
        sqlite_cli(dir_ / "offline.db", std::string("insert into cache values('") + kAccount + "|unsealed', x'00', 1, 1500);");
    }

    std::shared_ptr<platform::TestClock> clock_;
    store::Database other_;
    int rows_ = 0;
};

// The body without a detail: for a cacheable request with no stored or emulated answer, and for a
// write that could not be kept.
const char* kEmpty503 = R"({"error":"offline"})";

TEST_F(OfflineTest, RouterAnswersFromTheCacheOnceTheServerFails) {
    EXPECT_TRUE(store::activate_store_account(*store_, kAccount));
    const std::string batch = R"({"calls":[["Mailbox/get",{},"0"]]})";
    // The first request fills the cache through the router itself. The stub is then exchanged for
    // one that answers 503, so the second, identical request can only get its 200 from the store.
    server = always(answer(200, R"({"methodResponses":[]})", {{"content-type", "application/json"}, {"etag", "7"}}));
    ASSERT_EQ(request("POST", "/api/jmap", batch).status, 200);
    server = always(answer(503, "down"));
    auto r = request("POST", "/api/jmap", batch);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), R"({"methodResponses":[]})");
    EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}, {"etag", "7"}, {"x-varnelo-offline", "1"}}));
    // A write is not kept and, the server down, is queued instead.
    auto w = request("POST", "/api/jmap", R"({"calls":[["Email/set",{"create":{"k":{}}},"0"]]})");
    EXPECT_EQ(w.status, 200);
    // The id is made of the outbox row and the creation key: row 1 and "k" give "offline-1-k".
    EXPECT_NE(body_of(w).find("offline-1-k"), std::string::npos) << body_of(w);
}

TEST_F(OfflineTest, WhatIsNeitherCachedNorEmulatedGets503) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        bool cacheable;
        const char* expected;
    };
    // The fourth member decides the body: cacheable requests get the bare error, the others also
    // get the failure text as detail. In the third case one "Email/get" beside
    // "EmailSubmission/get" is enough to prevent the empty submission lists.
    for (auto c : {Case{"POST", "/api/jmap", "not json", true, kEmpty503}, Case{"POST", "/api/jmap", R"({"calls":[]})", true, kEmpty503},
                   Case{"POST", "/api/jmap", R"({"calls":[["EmailSubmission/get",{}],["Email/get",{}]]})", true, kEmpty503},
                   // Only the first query's text counts.
                   Case{"POST", "/api/jmap", R"({"calls":[["Email/query",{}],["Email/query",{"filter":{"text":"a"}}]]})", true, kEmpty503},
                   Case{"POST", "/api/jmap", R"({"calls":[["Email/query",{"filter":{"text":1}}]]})", true, kEmpty503},
                   Case{"GET", "/api/blob/b1", "", true, kEmpty503}, Case{"POST", "/api/workspace", R"({"op":"products"})", true, kEmpty503},
                   Case{"DELETE", "/api/x", "", false, R"({"error":"offline","detail":"status 503"})"},
                   Case{"POST", "/api/workspace", R"({"op":"prefs.set"})", false, R"({"error":"offline","detail":"status 503"})"}}) {
        auto r = offline(c.method, c.path, c.body, c.cacheable);
        EXPECT_EQ(r.status, 503) << c.body;
        EXPECT_EQ(body_of(r), c.expected) << c.method << " " << c.path << " " << c.body;
        EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "application/json"}, {"cache-control", "no-store"}}));
    }
    // The detail is the failure cut to 120 characters, not bytes.
    std::string long_failure;
    // Each "ä" takes two bytes in UTF-8, so the text has 130 characters in 260 bytes. The first
    // 120 characters are 240 bytes; a cut at 120 bytes would leave only 60 characters.
    for (int i = 0; i < 130; ++i) long_failure += "ä";
    auto r = offline("PUT", "/api/x", "", false, {}, long_failure);
    EXPECT_EQ(parse_json(r.body)->at("detail").get<std::string>(), long_failure.substr(0, 240));
}

TEST_F(OfflineTest, CachedAnswerComesBackAsStoredWithTheMarkerLast) {
    // The stored answer already has a marker header with the value "0". It must come back
    // untouched, with the new marker added behind it, so the name appears twice.
    EXPECT_TRUE(store::cache_put(*store_, kAccount, store::cache_request_hash("GET", "/api/blob/b1", {}),
                     {203, {{"content-type", "image/png"}, {"x-varnelo-offline", "0"}}, to_bytes("PNG")}));
    auto r = offline("GET", "/api/blob/b1", "", true);
    EXPECT_EQ(r.status, 203);
    EXPECT_EQ(body_of(r), "PNG");
    EXPECT_EQ(r.headers, (HeaderPairs{{"content-type", "image/png"}, {"x-varnelo-offline", "0"}, {"x-varnelo-offline", "1"}}));
    // Another account finds nothing.
    EXPECT_EQ(offline("GET", "/api/blob/b1", "", true, {}, "x", "fedcba9876543210").status, 503);
}

TEST_F(OfflineTest, SubmissionListsAreEmpty) {
    // The first call has "ids":null, which is handed back as "notFound":null; the second has no
    // arguments and gets an empty list. A call without a tag is answered with null in its place.
    auto r = offline("POST", "/api/jmap", R"({"calls":[["EmailSubmission/get",{"ids":null},"a"],["EmailSubmission/get"]]})", true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r),
              R"({"methodResponses":[["EmailSubmission/get",{"accountId":"offline","list":[],"notFound":null},"a"],)"
              R"(["EmailSubmission/get",{"accountId":"offline","list":[],"notFound":[]},null]]})");
    EXPECT_EQ(r.headers.size(), 2u);
}

TEST_F(OfflineTest, TextSearchOverCachedMail) {
    EXPECT_TRUE(store::activate_store_account(*store_, kAccount));
    // m4 has none of the searched members, so even the empty text does not find it. m2 has no date
    // and comes last wherever it is listed with others.
    cache_emails(json::array({{{"id", "m1"}, {"subject", "Rechnung Mai"}, {"receivedAt", "2024-05-02T08:00:00Z"}},
                              {{"id", "m2"}, {"subject", "Urlaub"}, {"from", json::array({{{"name", "Anna Bauer"}, {"email", "anna@x"}}})}},
                              {{"id", "m3"}, {"preview", "RECHNUNG anbei"}, {"receivedAt", "2024-05-10T08:00:00Z"}},
                              {{"id", "m4"}, {"threadId", "t"}}}));
    // A cached answer that is no JMAP answer, and a row that does not open, are passed over.
    EXPECT_TRUE(store::cache_put(*store_, kAccount, "blob", {200, {}, to_bytes("{\"methodResponse\":[[\"Email/get\",{\"list\":[{\"id\":\"z\",\"subject\":\"rechnung\"}]}]]}")}));
    cli_insert_unsealed();
    // Case is ignored on both sides. m3 stands before m1 because 10 May is later than 2 May, not
    // because of its place in the list.
    EXPECT_EQ(ids_of(search("rEchNung")), (std::vector<std::string>{"m3", "m1"}));
    EXPECT_EQ(ids_of(search("bauer")), std::vector<std::string>{"m2"});
    // The empty text matches every email with one of the four members.
    EXPECT_EQ(ids_of(search("")), (std::vector<std::string>{"m3", "m1", "m2"}));
    // The member is compared as its JSON text.
    EXPECT_EQ(ids_of(search("\"email\":\"anna@x\"")), std::vector<std::string>{"m2"});

    // The second query has no text of its own and repeats the result of the first. "Email/get"
    // lists the emails found and ignores its own ids, "Thread/get" gets a bare account, and [5],
    // which has no name, is answered under "".
    auto answer = search_body("rechnung", R"([["Email/query",{"filter":{"text":"rechnung"},"sort":[]},"q1"],["Thread/get",{},"t"],)"
                                     R"(["Email/query",{"filter":{}},"q2"],["Email/get",{"ids":["x"]},"g"],[5]])");
    // The answer is compared as text, so the order of members counts too: the emails come back
    // with their keys sorted, "receivedAt" before "subject".
    EXPECT_EQ(answer,
              R"({"methodResponses":[["Email/query",{"accountId":"offline","ids":["m3","m1"],"total":2,"position":0,"queryState":"offline","canCalculateChanges":false},"q1"],)"
              R"(["Thread/get",{"accountId":"offline"},"t"],)"
              R"(["Email/query",{"accountId":"offline","ids":["m3","m1"],"total":2,"position":0,"queryState":"offline","canCalculateChanges":false},"q2"],)"
              R"(["Email/get",{"accountId":"offline","state":"offline","list":[{"id":"m3","preview":"RECHNUNG anbei","receivedAt":"2024-05-10T08:00:00Z"},{"id":"m1","receivedAt":"2024-05-02T08:00:00Z","subject":"Rechnung Mai"}],"notFound":[]},"g"],)"
              R"(["",{"accountId":"offline"},null]]})");
}

TEST_F(OfflineTest, SearchKeepsTheFirstCopyOfAnIdAndSortsUndatedLast) {
    EXPECT_TRUE(store::activate_store_account(*store_, kAccount));
    cache_emails(json::array({{{"id", "a"}, {"subject", "x old"}, {"receivedAt", "2024-01-01"}},
                              {{"id", "b"}, {"subject", "x undated"}}}));
    // This row is newer and is scanned first, so its copy of "a" wins over the one above. "c" and
    // "b" both sort as undated and keep the scan order, which puts "c" from this row before "b"
    // from the older one.
    cache_emails(json::array({{{"id", "a"}, {"subject", "x new"}, {"receivedAt", "2024-01-01"}},
                              {{"subject", "x without id"}, {"receivedAt", "2025"}},
                              {{"id", 5}, {"subject", "x number id"}, {"receivedAt", "2025"}},
                              {{"id", "c"}, {"subject", "x"}, {"receivedAt", 20240101}}}));
    auto answer = search("x");
    // "2025" sorts first but has no text id; a date that is no text sorts as "" like a missing one.
    EXPECT_EQ(ids_of(answer), (std::vector<std::string>{"a", "c", "b"}));
    // Same date: the newer row came first in the scan and stays.
    EXPECT_EQ(answer["methodResponses"][1][1]["list"][0]["subject"], "x new");
}

TEST_F(OfflineTest, SearchStopsAt200CopiesAndReadsTheNewest5000Rows) {
    EXPECT_TRUE(store::activate_store_account(*store_, kAccount));
    // The oldest row holds the only match for "alt"; 5000 newer rows push it out of the window.
    cache_emails(json::array({{{"id", "old"}, {"subject", "alt"}}}));
    json many = json::array();
    // i % 75 gives each id twice here, and i % 50 below gives each id three times. The limit
    // therefore has to count copies: if it counted distinct ids, the search would return all 50 +
    // 75 = 125.
    for (int i = 0; i < 150; ++i) many.push_back({{"id", "m" + std::to_string(i % 75)}, {"subject", "treffer"}});
    cache_emails(many);
    json newest = json::array();
    for (int i = 0; i < 150; ++i) newest.push_back({{"id", "n" + std::to_string(i % 50)}, {"subject", "treffer"}});
    cache_emails(newest);
    // 200 copies: 150 of the newest row (50 ids) and 50 of the next (m0..m49).
    EXPECT_EQ(ids_of(search("treffer")).size(), 100u);
    EXPECT_EQ(ids_of(search("alt")), std::vector<std::string>{"old"});
    // 4997 filler rows and the three cached ones make exactly 5000. Their times run from 5001 to
    // 9997, newer than the cached rows, and although they cannot be opened they still use up
    // places in the window.
    sqlite_cli(dir_ / "offline.db",
               std::string("with recursive n(i) as (select 1 union all select i + 1 from n where i < 4997) "
                           "insert into cache select '") + kAccount + "|filler' || i, x'00', 1, 5000 + i from n;");
    EXPECT_EQ(ids_of(search("alt")), std::vector<std::string>{"old"});  // 5000 rows: still inside
    // Row 5001 is the newest of all and pushes out the oldest, the one with the match.
    sqlite_cli(dir_ / "offline.db", std::string("insert into cache values('") + kAccount + "|one more', x'00', 1, 99999);");
    EXPECT_TRUE(ids_of(search("alt")).empty());
}

TEST_F(OfflineTest, WithoutAccountTheSearchFindsNothing) {
    // The email is stored under kAccount, while the request below passes an empty account. The
    // search is still emulated and answers 200 with no hits, not 503.
    cache_emails(json::array({{{"id", "m1"}, {"subject", "a"}}}));
    auto r = offline("POST", "/api/jmap", R"({"calls":[["Email/query",{"filter":{"text":"a"}},"q"],["Email/get",{},"g"]]})", true, {},
                     "x", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.back().first, "x-varnelo-offline");
    auto answer = *parse_json(r.body);
    EXPECT_EQ(answer["methodResponses"][0][1]["total"], 0);
    EXPECT_EQ(answer["methodResponses"][1][1]["list"], json::array());
}

TEST_F(OfflineTest, QueuedWriteAnswersWithOfflineIdsOfItsRow) {
    // SQLite takes the next AUTOINCREMENT id from this table, so the first queued write gets row
    // 42. That tells the row id apart from a counter that merely starts at 1.
    sqlite_cli(dir_ / "offline.db", "insert into sqlite_sequence(name, seq) values('outbox', 41);");
    const std::string batch =
        R"({"calls":[["Email/set",{"create":{"k1":{"subject":"Hallo","to":[{"email":"b@x"}]}},"update":{"m1":{"keywords/$seen":true}}},"0"],)"
        R"(["EmailSubmission/set",{"create":{"s1":{"emailId":"#k1"}},"destroy":null},"1"],["Mailbox/set",{"destroy":["x"]}]]})";
    auto r = offline("POST", "/api/jmap", batch, false);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.size(), 2u);
    // Members missing from a call come back empty, while a given "destroy":null stays null.
    // Updated ids map to null, and each created key gets one offline id that serves as id, blobId
    // and threadId.
    EXPECT_EQ(body_of(r),
              R"({"methodResponses":[["Email/set",{"accountId":"offline","created":{"k1":{"id":"offline-42-k1","blobId":"offline-42-k1","threadId":"offline-42-k1","size":0}},"updated":{"m1":null},"destroyed":[]},"0"],)"
              R"(["EmailSubmission/set",{"accountId":"offline","created":{"s1":{"id":"offline-42-s1","blobId":"offline-42-s1","threadId":"offline-42-s1","size":0}},"updated":{},"destroyed":null},"1"],)"
              R"(["Mailbox/set",{"accountId":"offline","created":{},"updated":{},"destroyed":["x"]},null]]})");
    auto row = sqlite_cli(dir_ / "offline.db", "select id, account, path from outbox;");
    EXPECT_EQ(row, std::string("42|") + kAccount + "|/api/jmap");
    // A body that is not JSON is queued all the same.
    auto bad = offline("POST", "/api/jmap", "{broken", false);
    // With no readable calls there is nothing to answer for, but the body is in the outbox as a
    // second row.
    EXPECT_EQ(body_of(bad), R"({"methodResponses":[]})");
    EXPECT_EQ(sqlite_cli(dir_ / "offline.db", "select count(*) from outbox;"), "2");
}

TEST_F(OfflineTest, UploadsBecomeOfflineBlobs) {
    struct Case {
        HeaderPairs headers;
        const char* kind;
    };
    int n = 0;
    // The header name is matched without regard to case and the first match wins, so "image/png"
    // beats the later "text/plain". The default type is for a missing header only; an empty value
    // stays empty.
    for (const auto& c : std::vector<Case>{{{}, "application/octet-stream"},
                                           {{{"x", "y"}, {"Content-Type", "image/png"}, {"content-type", "text/plain"}}, "image/png"},
                                           {{{"content-type", ""}}, ""}}) {
        auto r = offline("POST", "/api/upload", "12345", false, c.headers);
        ++n;
        EXPECT_EQ(r.status, 200);
        // The number in the blob id follows the order of the uploads, and the size is that of the
        // five body bytes.
        EXPECT_EQ(body_of(r), R"({"blobId":"offline-blob-)" + std::to_string(n) + R"(","type":")" + c.kind + R"(","size":5})");
        auto blob = store::load_offline_blob(*store_, "offline-blob-" + std::to_string(n));
        ASSERT_TRUE(blob);
        EXPECT_EQ(blob->kind, c.kind);
        EXPECT_EQ(blob->data, to_bytes("12345"));
    }
}

TEST_F(OfflineTest, AnImportWithoutSubmissionReleasesItsBlobs) {
    // Creates "offline-blob-1" and "offline-blob-2", which the two batches below refer to.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(store::store_offline_blob(*store_, "message/rfc822", to_bytes("m")));
    // Together with a submission the import is queued, and from then on this outbox row names blob
    // 2.
    auto queued = offline("POST", "/api/jmap",
                          R"({"calls":[["Email/import",{"emails":{"a":{"blobId":"offline-blob-2"}}}],["EmailSubmission/set",{}]]})", false);
    EXPECT_EQ(queued.status, 200);
    // The import alone is not queued, so its blobs are let go. Blob 1 is deleted, while the outbox
    // keeps its single row.
    auto r = offline("POST", "/api/jmap", R"({"calls":[["Email/import",{"emails":{"a":{"blobId":"offline-blob-1"},"b":{"blobId":"offline-blob-2"}}}]]})",
                     false);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(body_of(r), kEmpty503);
    // Blob 2 is still named by the queued request.
    EXPECT_EQ(sqlite_cli(dir_ / "offline.db", "select id from blobs; select count(*) from outbox;"), "2\n1");
}

TEST_F(OfflineTest, WritesThatCannotBeKeptAnswer503AndHandOutNoId) {
    hold_database_lock();
    // The mail write and the upload use different tables, outbox and blobs, and both must report
    // that nothing was kept.
    for (auto [path, body] : {std::pair{"/api/jmap", R"({"calls":[["Email/set",{"create":{"k":{}}},"0"]]})"}, {"/api/upload", "x"}}) {
        auto r = offline("POST", path, body, false);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(body_of(r), kEmpty503);
    }
    // The lock is released before counting. Both tables must be empty, so a refused write left no
    // row behind.
    ASSERT_TRUE(other_.exec("rollback;"));
    EXPECT_EQ(sqlite_cli(dir_ / "offline.db", "select count(*) from outbox; select count(*) from blobs;"), "0\n0");
    {
        auto db = store_->connection.lock();
        // With query_only SQLite refuses writes on this connection at once, a second kind of
        // failure besides the busy database. The block gives the connection back before offline()
        // needs it.
        ASSERT_TRUE(db->exec("pragma query_only=1;"));
    }
    EXPECT_EQ(offline("POST", "/api/upload", "x", false).status, 503);
    EXPECT_EQ(offline("POST", "/api/jmap", R"({"calls":[]})", false).status, 503);
}

}  // namespace
}  // namespace vn::test
