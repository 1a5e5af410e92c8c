// The response cache: which requests may be kept, the stored form (checked by opening a row with
// Python's AES-GCM), reading back, and the size policy on real files.
#include <sqlite3.h>

#include "common/encoding.h"
#include "common/text_case.h"
#include "store/cache_search.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/response_cache.h"
#include "store/wipe.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

namespace {

// The tests write answers through cache_put or queue_cache_put, then look at them from two sides:
// through cache_get and its relatives, and through SQL on the database file. That second view
// shows what was really stored, and it also plants rows the cache would not write itself, such as
// old, damaged or oversized ones. Queued answers wait in memory in store_->cache_writes until a
// reader, writer, remover, relieve call or the closing of the store drains them, so several tests
// depend on the exact order of calls. Rows are keyed by account and part, joined with '|'.
constexpr const char* kAccount = "0123456789abcdef";

// Builds the plain form of a row by hand, so the expected bytes do not come from the code under
// test: four bytes of meta length, highest byte first, then meta, then the body up to the end. A
// meta of 78 bytes starts with 00 00 00 4e.
Bytes framed(std::string_view meta, std::string_view body) {
    Bytes out;
    auto n = static_cast<std::uint32_t>(meta.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

TEST(ResponseCache, WhichRequestsAreCacheable) {
    struct Case {
        const char* body;
        bool reads;
    };
    // One call that is not a read spoils the batch, and an empty batch does not count as reads.
    // The word after the slash has to match exactly and in its own case, while the type before it
    // is free: "anything/parse" passes, "Email/getx" and "Email/GET" do not.
    for (auto c : {Case{R"({"calls":[["Mailbox/get",{},"0"],["Email/query",{},"1"]]})", true},
                   Case{R"({"calls":[["Mailbox/get",{},"0"],["Email/query",{},"1"],["Email/set",{},"2"]]})", false},
                   Case{R"({"calls":[]})", false}, Case{R"({"calls":[["Email/getx",{},"0"]]})", false},
                   Case{R"({"calls":[["Email/GET",{},"0"]]})", false}, Case{R"({"calls":[["anything/parse"]]})", true},
                   Case{R"({"calls":[["x/changes"],["y/queryChanges"]]})", true}, Case{R"({"calls":[[]]})", false},
                   Case{R"({"calls":[[7]]})", false}, Case{R"({"calls":["Email/get"]})", false},
                   Case{R"({"calls":{}})", false}, Case{R"([["Email/get"]])", false}, Case{"not json", false}})
        EXPECT_EQ(jmap_calls_all_reads(as_bytes(c.body)), c.reads) << c.body;
    for (auto c : {Case{R"({"op":"products"})", true}, Case{R"({"op":"passkey.list","data":1})", true},
                   Case{R"({"op":"prefs.set"})", false}, Case{R"({"op":"Products"})", false}, Case{R"({"op":1})", false},
                   Case{"{", false}})
        EXPECT_EQ(is_cacheable_workspace_op(as_bytes(c.body)), c.reads) << c.body;
    // Method, path with its query and body all count.
    auto a = cache_request_hash("GET", "/api/blob/1?x=1", {});
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, cache_request_hash("GET", "/api/blob/1?x=2", {}));
    // Both requests give "/ab" when path and body are simply strung together, so the hash has to
    // keep the parts apart.
    EXPECT_NE(cache_request_hash("GET", "/a", as_bytes("b")), cache_request_hash("GET", "/ab", {}));
    // The fixed value pins the exact input of the hash. Another way of joining the parts could
    // pass the inequalities above but would fail here.
    EXPECT_EQ(cache_request_hash("GET", "/api/jmap?a=1", as_bytes("{}")), "01328214ccd431397c12d460442b7b09c9b9e6d119c12c59b036fed4c1316f4c");
}

TEST_F(StoreTest, KeptAnswerHasTheDocumentedLayoutUnderPythonsAesGcm) {
    EXPECT_TRUE(cache_put(*store_, kAccount, "part", {200, {{"content-type", "application/json"}, {"x-a", "\"1\""}}, to_bytes("{\"b\":1}")}));
    auto key = creds_->get(kVaultService, kVaultUser);
    ASSERT_TRUE(key);
    auto row = cli(std::string("select hex(value), size, length(value), at > 0 from cache where key='") + kAccount + "|part';");
    auto bar = row.find('|');
    ASSERT_NE(bar, std::string::npos) << row;
    auto sealed = hex_decode(row.substr(0, bar));
    ASSERT_TRUE(sealed);
    // The header value keeps its own quotes, which appear escaped in the JSON, and "headers"
    // stands before "status".
    std::string meta = R"({"headers":[["content-type","application/json"],["x-a","\"1\""]],"status":200})";
    EXPECT_EQ(python_aes("open", *key, *sealed), hex_encode(framed(meta, "{\"b\":1}")));
    // The size column holds the length of the sealed value, not of the body, so the totals and the
    // limit count what the row's value takes in the file.
    auto size = std::to_string(sealed->size());
    EXPECT_EQ(row.substr(bar + 1), size + "|" + size + "|1");
    // 4 length bytes, 78 of meta, 7 of body and the 28 that sealing adds: 117.
    EXPECT_EQ(sealed->size(), 4 + meta.size() + 7 + 28);
}

TEST_F(StoreTest, KeptAnswersReadBackPerAccountAndKey) {
    // The same header name twice: headers are a list of pairs, and a map would lose one value or
    // the order.
    EXPECT_TRUE(cache_put(*store_, kAccount, "a", {200, {{"etag", "1"}, {"etag", "2"}}, to_bytes("body")}));
    EXPECT_TRUE(cache_put(*store_, kAccount, "empty", {200, {}, {}}));
    EXPECT_TRUE(cache_put(*store_, "fedcba9876543210", "a", {200, {}, to_bytes("other account")}));
    auto a = cache_get(*store_, kAccount, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers, (CachedHeaders{{"etag", "1"}, {"etag", "2"}}));
    EXPECT_EQ(a->body, to_bytes("body"));
    auto empty = cache_get(*store_, kAccount, "empty");
    // An answer without headers and body is still a hit, distinct from a missing row.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->headers.empty());
    EXPECT_TRUE(empty->body.empty());
    EXPECT_EQ(cache_get(*store_, "fedcba9876543210", "a")->body, to_bytes("other account"));
    EXPECT_FALSE(cache_get(*store_, kAccount, "b"));
    EXPECT_TRUE(cache_contains(*store_, kAccount, "a"));
    EXPECT_FALSE(cache_contains(*store_, kAccount, "b"));
    // Writing again replaces the row.
    EXPECT_TRUE(cache_put(*store_, kAccount, "a", {200, {}, to_bytes("new")}));
    EXPECT_EQ(cache_get(*store_, kAccount, "a")->body, to_bytes("new"));
    // No account: nothing written, nothing found.
    EXPECT_TRUE(cache_put(*store_, "", "a", {200, {}, to_bytes("x")}));
    // The write above reported success although nothing was kept, so the lookup has to show that
    // the row is missing.
    EXPECT_FALSE(cache_get(*store_, "", "a"));
    EXPECT_FALSE(cache_contains(*store_, "", "a"));
    // Two rows of the first account and one of the other; the rewritten "a" added none.
    EXPECT_EQ(cli("select count(*) from cache;"), "3");
}

TEST_F(StoreTest, QueuedWritesLandInOrderBeforeAnyReadOrRemoval) {
    // Nothing runs the queue here but the drains of the readers, writers and removers themselves.
    auto queue = [&](std::string account, std::string part, std::string body) {
        // True just for the call that makes a drain due, the one whose caller has to see to it.
        return queue_cache_put(*store_, std::move(account), std::move(part), {200, {}, to_bytes(body)}) ==
               CacheQueued::drain_needed;
    };
    EXPECT_TRUE(queue(kAccount, "a", "first"));
    EXPECT_FALSE(queue(kAccount, "a", "second"));  // a drain is due already
    EXPECT_FALSE(queue("", "a", "no account"));
    // The queued answers are still in memory; the table has not been touched.
    EXPECT_EQ(cli("select count(*) from cache;"), "0");
    // The read drains the queue first, and of the two answers for "a" the later one stays.
    EXPECT_EQ(cache_get(*store_, kAccount, "a")->body, to_bytes("second"));
    // A direct write is not overtaken by an older queued one of the same key.
    EXPECT_TRUE(queue(kAccount, "b", "queued"));
    // If the direct write went ahead of the queue, the next drain would put "queued" back over
    // "direct".
    EXPECT_TRUE(cache_put(*store_, kAccount, "b", {200, {}, to_bytes("direct")}));
    EXPECT_EQ(cache_get(*store_, kAccount, "b")->body, to_bytes("direct"));
    EXPECT_TRUE(queue(kAccount, "c", "c"));
    EXPECT_TRUE(cache_contains(*store_, kAccount, "c"));
    // No queued row outlives the removal of its account or a wipe.
    EXPECT_TRUE(queue(kAccount, "d", "d"));
    // A queued row written after the deletion would bring data of the removed account back, so the
    // queue has to be dealt with first.
    EXPECT_TRUE(remove_account_data(*store_, kAccount));
    EXPECT_EQ(cli("select count(*) from cache;"), "0");
    EXPECT_TRUE(queue("fedcba9876543210", "e", "e"));
    ASSERT_TRUE(wipe_local_data(*store_));
    EXPECT_EQ(cli("select count(*) from cache;"), "0");
    // Closing the store does what still waits.
    EXPECT_TRUE(queue(kAccount, "f", "f"));
    // Destroying the store writes the waiting row; the count below is taken from the file
    // afterwards.
    store_.reset();
    EXPECT_EQ(cli("select count(*) from cache;"), "1");
}

TEST_F(StoreTest, AReadWaitsOnlyForAQueuedWriteOfItsOwnKey) {
    EXPECT_TRUE(cache_put(*store_, kAccount, "other", {200, {}, to_bytes("kept")}));
    EXPECT_EQ(queue_cache_put(*store_, kAccount, "mine", {200, {}, to_bytes("new")}), CacheQueued::drain_needed);
    // Nothing waits for "other", so this read leaves the queue as it is.
    EXPECT_EQ(to_string(cache_get(*store_, kAccount, "other")->body), "kept");
    EXPECT_EQ(store_->cache_writes.waiting().first, 1u);  // still waiting: the read above did not run it
    EXPECT_EQ(to_string(cache_get(*store_, kAccount, "mine")->body), "new");
    EXPECT_EQ(store_->cache_writes.waiting().first, 0u);
}

TEST_F(StoreTest, ACacheReadSeesTheLastCommittedAnswerWhileAWriteIsUnderWay) {
    EXPECT_TRUE(cache_put(*store_, kAccount, "a", {200, {}, to_bytes("old")}));
    {
        // A write holding the store's connection, its transaction still open.
        auto db = store_->connection.lock();
        // The guard is held to the end of the block, so cache_get has to read through another
        // connection. On this one it would either wait for the lock or see the uncommitted delete.
        ASSERT_TRUE(db->run("begin immediate"));
        ASSERT_TRUE(db->run("delete from cache"));
        auto read = cache_get(*store_, kAccount, "a");
        ASSERT_TRUE(read);
        EXPECT_EQ(to_string(read->body), "old");
        ASSERT_TRUE(db->run("commit"));
    }
    // A read begun after the commit sees the deletion, so the reading connection does not hold on
    // to its old snapshot.
    EXPECT_FALSE(cache_get(*store_, kAccount, "a"));
}

TEST_F(StoreTest, RowsReadAtOnceComeInTheOrderAskedWithWhatWaitsForTheirKeys) {
    EXPECT_TRUE(cache_put(*store_, kAccount, "a", {200, {}, to_bytes("1")}));
    EXPECT_TRUE(cache_put(*store_, kAccount, "b", {200, {}, to_bytes("2")}));
    EXPECT_TRUE(cache_put(*store_, "fedcba9876543210", "x", {200, {}, to_bytes("other account")}));
    (void)queue_cache_put(*store_, kAccount, "c", {200, {}, to_bytes("3")});
    // Asks for one key twice, one that belongs to the other account, one that is still queued, and
    // one with a quote and a backslash, which has to be passed on as plain text without upsetting
    // the lookup of the others.
    auto rows = cache_read_rows(*store_, kAccount, {"b", "x", "a", "b", "c", "\"quoted\\"});
    std::vector<std::string> bodies;
    for (const auto& row : rows) {
        auto opened = row ? open_cache_row(*row) : std::nullopt;
        bodies.push_back(opened ? to_string(opened->body) : "-");
    }
    // In the order asked: b is "2", x is a miss here, a is "1", b again "2", the queued c "3", and
    // the quoted key a miss. Each key has its own place in the result, so callers can match rows
    // to keys by position.
    EXPECT_EQ(bodies, (std::vector<std::string>{"2", "-", "1", "2", "3", "-"}));
    // Without an account there is still one entry for the key asked, an empty one.
    EXPECT_TRUE(cache_read_rows(*store_, "", {"a"}).front() == std::nullopt);
}

TEST_F(StoreTest, QueuedWritesStayWithinTheirBoundAndKeepTheLastAnswerOfEachKey) {
    // Answers coming much faster than they are written: nothing drains but what the bound demands.
    constexpr std::size_t kMost = PendingCacheWrites::kMostWaiting;
    // Three times as many keys as may wait, so each round must pass the bound even though equal
    // keys share a place.
    constexpr int kKeys = int(kMost) * 3;
    std::size_t most_seen = 0;
    int relieved = 0;
    for (int round = 0; round < 4; ++round)
        for (int k = 0; k < kKeys; ++k) {
            std::string body = "r" + std::to_string(round) + "k" + std::to_string(k);
            auto queued = queue_cache_put(*store_, kAccount, "k" + std::to_string(k), {200, {}, to_bytes(body)});
            EXPECT_NE(queued, CacheQueued::not_kept);
            most_seen = std::max(most_seen, store_->cache_writes.waiting().first);
            // The queue takes the answer and only reports that it is over its bound; bringing it
            // back down is left to the caller.
            if (queued == CacheQueued::over_bound) {
                relieve_cache_writes(*store_);
                ++relieved;
                EXPECT_LE(store_->cache_writes.waiting().first, kMost);
            }
        }
    // Guards the test itself: had the bound not been reached, the checks inside the loop would
    // have shown nothing.
    EXPECT_GT(relieved, 0);
    EXPECT_LE(most_seen, kMost + 1);  // one past the bound, until its writer relieves the queue
    for (int k = 0; k < kKeys; ++k) {
        auto kept = cache_get(*store_, kAccount, "k" + std::to_string(k));
        ASSERT_TRUE(kept) << k;
        // Key 5 must hold "r3k5", the answer of the last round. Anything else means that an older
        // queued write landed after a newer one.
        EXPECT_EQ(to_string(kept->body), "r3k" + std::to_string(k));
    }
    // The pair is the number of waiting answers and their bytes; both return to zero once the
    // reads have drained the queue.
    EXPECT_EQ(store_->cache_writes.waiting(), (std::pair<std::size_t, std::size_t>{0, 0}));

    // A later answer of a waiting key takes the older one's place instead of adding to the queue; large
    // answers count by their bytes.
    for (int n = 0; n < 100; ++n)
        EXPECT_NE(queue_cache_put(*store_, kAccount, "same", {200, {}, to_bytes("v" + std::to_string(n))}),
                  CacheQueued::over_bound);
    EXPECT_EQ(store_->cache_writes.waiting().first, 1u);
    EXPECT_EQ(to_string(cache_get(*store_, kAccount, "same")->body), "v99");
    // Three bodies of a third each fit within the byte bound and a fourth passes it, long before
    // the number of answers could matter.
    Bytes big(PendingCacheWrites::kMostWaitingBytes / 3, 'b');
    CacheQueued last = CacheQueued::not_kept;
    for (int n = 0; n < 4 && last != CacheQueued::over_bound; ++n)
        last = queue_cache_put(*store_, kAccount, "big" + std::to_string(n), {200, {}, big});
    // The loop ends at the first report, and big3 is looked for below, so the report has to come
    // with the fourth body and not earlier.
    EXPECT_EQ(last, CacheQueued::over_bound);
    relieve_cache_writes(*store_);
    EXPECT_LE(store_->cache_writes.waiting().second, PendingCacheWrites::kMostWaitingBytes);
    for (int n = 0; n < 4; ++n) EXPECT_TRUE(cache_contains(*store_, kAccount, "big" + std::to_string(n))) << n;
}

TEST(CacheSearch, MemberMatchingEqualsSearchingTheLoweredJsonText) {
    // The definition: the member written as compact JSON, fully lower-cased, contains the text.
    auto by_definition = [](const json& email, std::string_view text, std::string_view member) {
        // A missing member matches nothing, not even the empty text, while a member that is there
        // contains the empty text.
        auto it = email.find(member);
        return it != email.end() && lower_case_full(dump_json(*it)).find(text) != std::string::npos;
    };
    const json email = {
        {"subject", "Angebot Nummer 7 fuer die DACHSANIERUNG"},
        {"preview", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \"zitiert\" und C:\\Pfad\tmit Tab"},
        {"from", json::array({{{"name", "Firma Ziegel und S\xc3\xb6hne"}, {"email", "info@ziegel.example"}}})},
        {"to", json::array({{{"name", "\xc4\xb0rem"}, {"email", "IREM@example.org"}}})},
        {"size", 48213},
    };
    // Some texts reach over the edge of a value: "\"angebot" matches at the opening quote of the
    // subject, "sanierung\"" at its closing one, and "482" inside the digits of 48213. Others need
    // the escaped form, such as a backslash and a t for the tab.
    const char* texts[] = {"angebot",   "\"angebot", "sanierung\"", "\"angebot nummer 7 fuer die dachsanierung\"",
                           "nummer  7", "",          "\"",           "gr\xc3\xbc\xc3\x9f" "e",
                           "k\xc3\xb6ln", "\\\"zitiert", "\\t",     "\\\\pfad",
                           "s\xc3\xb6hne", "\"name\":\"firma", "ziegel.example\"}]", "i\xcc\x87rem",
                           "irem@",     "482",       "x\"y",         "angebotx"};
    // Six members by twenty texts are compared with the definition, so no expected result has to
    // be written down, and misses are checked as strictly as hits.
    for (std::string_view member : {"subject", "preview", "from", "to", "size", "missing"})
        for (std::string_view text : texts)
            EXPECT_EQ(field_contains_text(email, text, member), by_definition(email, text, member))
                << member << " / " << text;
}

TEST_F(StoreTest, UnusableRowsReadAsMisses) {
    struct Case {
        const char* name;
        Bytes plain;
        bool found;
    };
    // Apart from "good", each row opens correctly and then fails on one point of its content.
    // "length past end" claims 64 bytes of meta where two follow, and "short length" has three
    // bytes where the length alone needs four. Both pass their size to std::string, since the text
    // would otherwise end at its first zero byte.
    std::vector<Case> cases = {
        {"good", framed(R"({"headers":[["a","b"],["c"],[1,"x"],"d",["e","f","g"]],"status":70000})", "x"), true},
        {"status text", framed(R"({"headers":[],"status":"200"})", ""), false},
        {"status negative", framed(R"({"headers":[],"status":-1})", ""), false},
        {"status fraction", framed(R"({"headers":[],"status":200.5})", ""), false},
        {"headers missing", framed(R"({"status":200})", ""), false},
        {"headers object", framed(R"({"headers":{},"status":200})", ""), false},
        {"bad json", framed(R"({"headers":[],"status":200)", ""), false},
        {"short length", to_bytes(std::string("\0\0\0", 3)), false},
        {"length past end", to_bytes(std::string("\0\0\0\x40{}", 6)), false},
    };
    // Written past cache_put, but sealed with the current key, so the miss comes from the content
    // and not from the seal.
    for (const auto& c : cases)
        cli(std::string("insert into cache values('") + kAccount + "|" + c.name + "', x'" + hex_encode(seal(c.plain)) + "', 1, 1);");
    cli(std::string("insert into cache values('") + kAccount + "|unsealed', x'00112233', 4, 1);");
    for (const auto& c : cases) EXPECT_EQ(cache_get(*store_, kAccount, c.name).has_value(), c.found) << c.name;
    EXPECT_FALSE(cache_get(*store_, kAccount, "unsealed"));
    auto good = cache_get(*store_, kAccount, "good");
    ASSERT_TRUE(good);
    // The status is cut to 16 bits, not refused: 70000 becomes 4464.
    EXPECT_EQ(good->status, 70000 & 0xffff);
    // Odd header entries are dropped one by one and do not spoil the row. ["c"] is too short,
    // [1,"x"] has a number for its name, "d" is no pair, and of ["e","f","g"] the first two count.
    EXPECT_EQ(good->headers, (CachedHeaders{{"a", "b"}, {"e", "f"}}));
    // A row sealed under another vault key is a miss too.
    use_memory_vault();
    EXPECT_FALSE(cache_get(*store_, kAccount, "good"));
}

TEST_F(StoreTest, BodiesUpTo16MiBAreKept) {
    // The limit is inclusive: a body of exactly kCacheMaxBody bytes is kept, one byte more is not.
    Bytes limit(kCacheMaxBody, 'a');
    EXPECT_TRUE(cache_put(*store_, kAccount, "limit", {200, {}, limit}));
    Bytes over(kCacheMaxBody + 1, 'a');
    // A body that is too large counts as success, so callers learn that it was not kept only by
    // looking for it.
    EXPECT_TRUE(cache_put(*store_, kAccount, "over", {200, {}, over}));
    EXPECT_EQ(cache_get(*store_, kAccount, "limit")->body.size(), kCacheMaxBody);
    EXPECT_FALSE(cache_contains(*store_, kAccount, "over"));
}

// The log is checkpointed beside the writes, not in them: every answered write is in the files a crash
// leaves (both copied as they lie while the store is open), and however many writes come, the log stays
// within its bound of frames (here 800, asked of the thread from 200 on).
TEST_F(StoreTest, AnsweredWritesOutliveACrashAndTheLogStaysWithinItsBound) {
    constexpr int kAskAt = 200, kMost = 800, kWrites = 120;
    // The old object has to be gone first. Assigning alone would build the new one while the old
    // one still worked on the same log.
    store_->checkpoints.reset();
    store_->checkpoints = std::make_unique<WalCheckpoints>(*store_->connection.lock(), db_path(), kAskAt, kMost);
    const std::string wal = db_path().string() + "-wal";
    const Bytes body(256 * 1024, 'b');  // about 65 frames a write: 120 of them pass the bound nine times
    std::uintmax_t largest = 0;
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(cache_put(*store_, kAccount, "row" + std::to_string(i), {200, {}, body}));
        // Measured after each write, since the bound has to hold all along and not just at the
        // end.
        largest = std::max(largest, std::filesystem::file_size(wal));
    }
    const std::uintmax_t page = std::stoul(cli("pragma page_size;"));
    // The log has a header of 32 bytes, and each frame is a page with 24 bytes before it. The 70
    // extra frames leave room for one write of about 65 that begins just below the bound. With
    // pages of 4096 bytes that allows 3584432 bytes.
    EXPECT_LE(largest, 32 + (kMost + 70) * (page + 24));
    // The two files are copied one after the other, so no checkpoint may move pages between them
    // meanwhile.
    store_->checkpoints->wait_idle();
    EXPECT_GT(store_->checkpoints->taken(), 0u);

    TempDir crashed;
    std::filesystem::copy_file(db_path(), crashed / "offline.db");
    // The log has to keep the name of its database with "-wal" added, or the engine would not find
    // it and the newest rows would be missing from the count.
    std::filesystem::copy_file(wal, crashed / "offline.db-wal");
    EXPECT_EQ(sqlite_cli(crashed / "offline.db", "select count(*), min(size) > 262144 from cache;"), "120|1");
}

TEST_F(StoreTest, AtMost20000RowsRemainTheOldestGo) {
    // 20000 rows written "earlier" (at = 1 .. 20000) by the command line.
    cli("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
        "insert into cache select 'k' || i, x'00', 1, i from n;");
    // Row 20001 by count. Its time is the current one, far above the planted 1 to 20000, so it is
    // not the one to go.
    EXPECT_TRUE(cache_put(*store_, kAccount, "new", {200, {}, to_bytes("x")}));
    // Exactly one row went, the one with the lowest time: k1 is missing and the minimum is now 2.
    EXPECT_EQ(cli("select count(*), min(at) from cache; select count(*) from cache where key='k1';"), "20000|2\n0");
    EXPECT_TRUE(cache_contains(*store_, kAccount, "new"));
}

TEST(ResponseCacheLimit, OverTheLimitOneWriteRemovesTheOldest500) {
    use_memory_vault();
    TempDir dir;
    // Creates the file with its tables and closes it again at the end of the statement, so it can
    // be opened below with a small limit.
    ASSERT_TRUE(open_offline_store(dir.path(), std::nullopt));
    auto db = Database::open(dir / "offline.db");
    ASSERT_TRUE(db);
    OfflineStore small(std::move(*db), 10000, "");
    // 1000 rows counted as 100 bytes each make 100000, ten times the limit of 10000. The size
    // column is what counts here, as the values themselves are a single byte.
    sqlite_cli(dir / "offline.db",
               "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000) "
               "insert into cache select 'k' || i, x'00', 100, i from n;");
    EXPECT_TRUE(cache_put(small, kAccount, "new", {200, {}, to_bytes("x")}));
    // k1 to k500 are gone. The other 500 still count 50000 bytes, which one write leaves standing
    // even though that is over the limit.
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select count(*), min(at) from cache where key like 'k%';"), "500|501");
    EXPECT_TRUE(cache_contains(small, kAccount, "new"));
    // One batch per write: still over the limit, the next write removes the next 500.
    EXPECT_TRUE(cache_put(small, kAccount, "next", {200, {}, to_bytes("x")}));
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select count(*) from cache where key like 'k%';"), "0");
    // Fewer rows than a batch: an answer larger than the limit removes itself with the rest.
    EXPECT_TRUE(cache_put(small, kAccount, "huge", {200, {}, Bytes(20000, 'h')}));
    // The batch takes up to 500 rows by age, and just three are left, so "new", "next" and "huge"
    // all go. The write still reports success.
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select count(*) from cache;"), "0");
}

TEST_F(StoreTest, CacheWritesOnALockedOrReadOnlyDatabaseFailAndChangeNothing) {
    EXPECT_TRUE(cache_put(*store_, kAccount, "old", {200, {}, to_bytes("old")}));
    {
        auto db = store_->connection.lock();
        // A short wait for the lock, so the write that is meant to fail does so after 20 ms.
        sqlite3_busy_timeout(db->handle(), 20);
    }
    auto other = Database::open(db_path());
    ASSERT_TRUE(other);
    // The other connection takes the write lock and keeps it until the rollback below.
    ASSERT_TRUE(other->exec("begin immediate; update settings set value=value;"));
    EXPECT_FALSE(cache_put(*store_, kAccount, "new", {200, {}, to_bytes("new")}));
    EXPECT_EQ(cache_get(*store_, kAccount, "old")->body, to_bytes("old"));  // readers still read (WAL)
    ASSERT_TRUE(other->exec("rollback;"));
    // Asked once the lock is free: the failed write was not left waiting to be made later.
    EXPECT_FALSE(cache_contains(*store_, kAccount, "new"));
    {
        auto db = store_->connection.lock();
        // Turns the store's own connection read-only, a second way to fail in which no lock is
        // involved.
        ASSERT_TRUE(db->exec("pragma query_only=1;"));
    }
    EXPECT_FALSE(cache_put(*store_, kAccount, "new", {200, {}, to_bytes("new")}));
    EXPECT_FALSE(cache_contains(*store_, kAccount, "new"));
    EXPECT_TRUE(cache_contains(*store_, kAccount, "old"));
}

TEST_F(StoreTest, CacheTotalsFollowEveryWriterAndAreCountedForOlderFiles) {
    // Gives 1|1 when the kept totals equal a fresh count. The sum over an empty table is null,
    // hence the coalesce, or the comparison would be null as well.
    const char* check = "select (select rows from cache_stats) = count(*), (select bytes from cache_stats) = coalesce(sum(size), 0) from cache;";
    EXPECT_TRUE(cache_put(*store_, kAccount, "a", {200, {}, to_bytes("one")}));
    EXPECT_TRUE(cache_put(*store_, kAccount, "a", {200, {}, to_bytes("replaced, longer")}));
    EXPECT_TRUE(cache_put(*store_, kAccount, "b", {200, {}, {}}));
    // These changes come from outside the program, so the totals can be right only if the database
    // keeps them itself, through its triggers.
    cli("insert into cache values('x|1', x'00', 7, 1); update cache set size = 9 where key='x|1';");
    EXPECT_EQ(cli(check), "1|1");
    EXPECT_TRUE(remove_account_data(*store_, kAccount));
    // The row of "x" is not the account's and stays, with the size 9 that the update gave it.
    EXPECT_EQ(cli("select rows, bytes from cache_stats;"), "1|9");
    // A file from before the totals: they are counted when it is opened.
    cli("drop trigger cache_stats_insert; drop trigger cache_stats_delete; drop trigger cache_stats_update; drop table cache_stats;"
        "insert into cache values('x|2', x'00', 5, 1);");
    // Closed before the file is opened anew, since the missing totals are noticed and counted on
    // opening.
    store_.reset();
    auto reopened = open_offline_store(dir_.path(), std::nullopt);
    ASSERT_TRUE(reopened);
    // The rows of 9 and 5 bytes, counted afresh.
    EXPECT_EQ(cli("select rows, bytes from cache_stats;"), "2|14");
    // A further write shows that the triggers are back too, not just the numbers.
    EXPECT_TRUE(cache_put(**reopened, kAccount, "c", {200, {}, to_bytes("c")}));
    EXPECT_EQ(cli(check), "1|1");
}

TEST_F(StoreTest, AReplacedAnswerTakesTheNewTimeSizeAndValueAndKeepsTheTotals) {
    const char* check = "select (select rows from cache_stats) = count(*), (select bytes from cache_stats) = coalesce(sum(size), 0) from cache;";
    // An answer written "long ago", beside one a little younger.
    EXPECT_TRUE(cache_put(*store_, kAccount, "kept", {200, {}, to_bytes("first, long")}));
    // The times 1 and 2 make "kept" the older of the two for now, so the order has to turn once it
    // is replaced.
    cli(std::string("update cache set at = 1 where key = '") + kAccount + "|kept';"
        "insert into cache values('x|younger', x'00', 1, 2);");
    // Larger, equal and smaller replacements: one row each time, the totals following.
    for (const char* body : {"second, longer than the first", "second, longer than the first", "s"}) {
        EXPECT_TRUE(cache_put(*store_, kAccount, "kept", {200, {}, to_bytes(body)}));
        EXPECT_EQ(cli(check), "1|1") << body;
        // A time above 2 shows that the replacement brought its own and did not keep the 1 set by
        // hand.
        EXPECT_EQ(cli(std::string("select count(*), at > 2 from cache where key = '") + kAccount + "|kept';"), "1|1") << body;
        EXPECT_EQ(cache_get(*store_, kAccount, "kept")->body, to_bytes(body));
    }
    // The replaced row is the newest now: the oldest by time go first.
    EXPECT_EQ(cli("select key from cache order by at asc limit 1;"), "x|younger");
}

namespace {

// The default file layer of the engine with its opens of statement journals counted, the default while
// it lives: the connections opened meanwhile go through it.
class StatementJournalOpens {
public:
    // A copy of the default file layer, so every method but xOpen stays the engine's own. base_ is
    // declared before vfs_ and is therefore set when the copy reads through it.
    StatementJournalOpens() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
        // xOpen is a plain function pointer without an object, so the static pointer leads it to
        // the counter. It is set before the registration, after which an open may come, and it
        // allows for one living object at a time.
        counter_ = this;
        vfs_.zName = "vn-statement-journal-opens";
        vfs_.xOpen = &open;
        // The 1 makes this layer the default, so connections that name no layer use it.
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~StatementJournalOpens() {
        // The engine holds the address of vfs_, a member, so it has to be taken back before the
        // object goes. Connections opened through it must be closed by then.
        sqlite3_vfs_unregister(&vfs_);
        counter_ = nullptr;
    }
    // A copy would hold a layer of its own that was not registered, and its destructor would clear
    // counter_ under the first object.
    StatementJournalOpens(const StatementJournalOpens&) = delete;
    StatementJournalOpens& operator=(const StatementJournalOpens&) = delete;
    int count() const { return opens_; }

private:
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        if (flags & SQLITE_OPEN_SUBJOURNAL) ++counter_->opens_;
        // The real layer gets its own pointer, not the copy's, and its result goes back unchanged:
        // the opens are counted, not altered.
        return counter_->base_->xOpen(counter_->base_, name, file, flags, out_flags);
    }

    static inline StatementJournalOpens* counter_ = nullptr;
    sqlite3_vfs* base_;
    sqlite3_vfs vfs_;
    int opens_ = 0;
};

}  // namespace

// Replacing an answer rewrites all of its pages inside the write's transaction; the journal that lets
// that one statement be undone stays in memory instead of becoming a file on every write.
TEST(ResponseCacheFiles, ReplacingLargeAnswersOpensNoStatementJournalFile) {
    use_memory_vault();
    // Declared before the store, so the store's connections open through it and are closed before
    // it is destroyed.
    StatementJournalOpens opens;
    TempDir dir;
    auto store = open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(store) << store.error().text();
    // The first write creates the row; the next three replace it with an equal, a larger and a
    // much smaller answer, so pages are rewritten, added and freed.
    for (std::size_t size : {std::size_t(256) << 10, std::size_t(256) << 10, std::size_t(1) << 20, std::size_t(4) << 10})
        ASSERT_TRUE(cache_put(**store, kAccount, "large", {200, {}, Bytes(size, 'l')}));
    EXPECT_EQ(cache_get(**store, kAccount, "large")->body, Bytes(4096, 'l'));
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select rows, bytes = (select sum(size) from cache) from cache_stats;"), "1|1");
    // Closed before the count is read, so that opens made while closing are counted too.
    store->reset();
    EXPECT_EQ(opens.count(), 0);
}
