// Queued writes: the summary a queued batch gets, and the row that holds it sealed.
#include <sqlite3.h>

#include <functional>

#include "common/encoding.h"
#include "store/blobs.h"
#include "store/database.h"
#include "store/outbox.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

TEST(OutboxSummary, FromTheRequestAndItsCreations) {
    struct Case {
        const char* body;
        OutboxSummary expected;
    };
    for (const auto& c : std::vector<Case>{
             {"not json", {}},
             {R"({"summary":{"subject":"S","to":["a@x",1,"b@x"]},"calls":[]})", {"S", {"a@x", "b@x"}, false}},
             // The request's subject stays when the creation has none; its recipients win.
             {R"({"summary":{"subject":"S","to":["a@x"]},"calls":[["Email/set",{"create":{"k":{"to":[{"email":"c@x"},{"name":"n"}]}}},"0"]]})",
              {"S", {"c@x"}, false}},
             // Of several creations the last in key order wins; an empty "to" empties the recipients.
             {R"({"summary":{"to":["a@x"]},"calls":[["Email/set",{"create":{"b":{"subject":"B","to":[]},"a":{"subject":"A","to":[{"email":"d@x"}]}}}],["EmailSubmission/set",{}]]})",
              {"B", {}, true}},
             {R"({"calls":[["EmailSubmission/set"],["Email/set",{"create":[]}],["Email/set"]]})", {"", {}, true}},
         })
        EXPECT_EQ(outbox_summary_of_request(as_bytes(c.body)), c.expected) << c.body;
    EXPECT_EQ(outbox_summary_json({"Betreff \"1\"", {"a@x"}, true}), R"({"subject":"Betreff \"1\"","to":["a@x"],"sending":true})");
    EXPECT_EQ(offline_id(42, "k1"), "offline-42-k1");
}

TEST_F(StoreTest, QueuedRowHoldsTheSealedBodyAndSummary) {
    cli("insert into sqlite_sequence(name, seq) values('outbox', 41);");
    auto body = to_bytes(R"({"calls":[]})");
    auto row = queue_outbox_row(*store_, "acct", "/api/jmap", body, {"S", {"a@x"}, true});
    ASSERT_EQ(row, 42);
    EXPECT_EQ(queue_outbox_row(*store_, "", "/api/jmap", {}, {}), 43);
    EXPECT_EQ(cli("select id, path, account, error is null, created > 0 from outbox order by id;"),
              "42|/api/jmap|acct|1|1\n43|/api/jmap||1|1");
    auto db = store_->connection.lock();
    auto stmt = db->prepare("select body, summary from outbox where id=42");
    ASSERT_TRUE(stmt && stmt->step() == Step::row);
    EXPECT_EQ(unseal(*stmt->blob(0)), body);
    EXPECT_EQ(to_string(*unseal(*stmt->blob(1))), R"({"subject":"S","to":["a@x"],"sending":true})");
}

TEST_F(StoreTest, FailedInsertsHandOutNoId) {
    {
        auto db = store_->connection.lock();
        sqlite3_busy_timeout(db->handle(), 20);
    }
    auto other = Database::open(db_path());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("begin immediate; update settings set value=value;"));
    EXPECT_FALSE(queue_outbox_row(*store_, "a", "/api/jmap", {}, {}));
    EXPECT_FALSE(store_offline_blob(*store_, "t", to_bytes("x")));
    ASSERT_TRUE(other->exec("rollback;"));
    {
        auto db = store_->connection.lock();
        ASSERT_TRUE(db->exec("pragma query_only=1;"));
    }
    EXPECT_FALSE(queue_outbox_row(*store_, "a", "/api/jmap", {}, {}));
    EXPECT_FALSE(store_offline_blob(*store_, "t", to_bytes("x")));
    {
        auto db = store_->connection.lock();
        ASSERT_TRUE(db->exec("pragma query_only=0;"));
    }
    EXPECT_EQ(cli("select count(*) from outbox; select count(*) from blobs;"), "0\n0");
    // The next rows written get ids of their own, not ones read from an earlier connection state.
    EXPECT_EQ(queue_outbox_row(*store_, "a", "/api/jmap", {}, {}), 1);
    EXPECT_EQ(store_offline_blob(*store_, "t", {}), "offline-blob-1");
}

TEST_F(StoreTest, ARowWithRecordedProgressIsResumedButNeverRetriedAsAWhole) {
    auto row = queue_outbox_row(*store_, "a", "/api/jmap", to_bytes(R"({"calls":[]})"), {});
    ASSERT_TRUE(row);
    auto rows = send_outbox_rows(*store_, "a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].progress);

    // Recorded sealed; the row still waits, and the replay gets it back.
    ASSERT_TRUE(set_outbox_progress(*store_, *row, R"({"done":1})"));
    EXPECT_EQ(cli("select instr(progress, 'done') from outbox;"), "0");
    rows = send_outbox_rows(*store_, "a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].progress, to_bytes(R"({"done":1})"));

    // Done with an error: shown, kept out of the replay, and the retry leaves it alone.
    EXPECT_TRUE(set_outbox_done_with_error(*store_, *row, "Danach fehlgeschlagen"));
    EXPECT_TRUE(send_outbox_rows(*store_, "a").empty());
    EXPECT_EQ(retry_outbox_entry(*store_, *row, "a"), false);
    EXPECT_EQ(cli("select error from outbox;"), "Danach fehlgeschlagen");

    // A row done without progress of its own gets a bare mark; an ordinary failed row is retried.
    auto other = queue_outbox_row(*store_, "a", "/api/jmap", to_bytes("{}"), {});
    EXPECT_TRUE(set_outbox_done_with_error(*store_, *other, "x"));
    EXPECT_EQ(retry_outbox_entry(*store_, *other, "a"), false);
    auto plain = queue_outbox_row(*store_, "a", "/api/jmap", to_bytes("{}"), {});
    EXPECT_TRUE(set_outbox_error(*store_, *plain, "Status 500"));
    EXPECT_EQ(retry_outbox_entry(*store_, *plain, "a"), true);
    ASSERT_EQ(send_outbox_rows(*store_, "a").size(), 1u);

    // Progress that no longer opens keeps its row out of the replay: its request went through before.
    cli("update outbox set progress=x'00' where id=" + std::to_string(*plain) + ";");
    EXPECT_TRUE(send_outbox_rows(*store_, "a").empty());
}

TEST_F(StoreTest, AnOutboxRowsWritesTellWhyTheyWereNotMade) {
    auto row = queue_outbox_row(*store_, "a", "/api/jmap", to_bytes("{}"), {});
    ASSERT_TRUE(row);
    ASSERT_TRUE(store_outbox_body(*store_, *row, R"({"calls":[]})"));
    ASSERT_TRUE(set_outbox_progress(*store_, *row, R"({"done":1})"));
    auto rows = send_outbox_rows(*store_, "a");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, to_bytes(R"({"calls":[]})"));
    EXPECT_EQ(rows[0].progress, to_bytes(R"({"done":1})"));
    const std::string kept = cli("select hex(body) || hex(progress) from outbox;");

    struct Case {
        const char* name;
        std::function<Status()> write;
    };
    const std::int64_t gone = *row + 1;
    const Case cases[] = {
        {"body", [&] { return store_outbox_body(*store_, gone, "{}"); }},
        {"progress", [&] { return set_outbox_progress(*store_, gone, "{}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that is gone, deleted by the user while its replay ran.
        auto missing = c.write();
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().is(ErrorKind::not_found)) << missing.error().text();
    }
    // The disk takes no write: the store's error, and the row as it was.
    const Case on_the_row[] = {
        {"body", [&] { return store_outbox_body(*store_, *row, "{}"); }},
        {"progress", [&] { return set_outbox_progress(*store_, *row, "{}"); }},
        {"queue", [&]() -> Status {
             auto queued = queue_outbox_row(*store_, "a", "/api/jmap", to_bytes("{}"), {});
             if (queued) return ok();
             return std::unexpected(queued.error());
         }},
    };
    for (const Case& c : on_the_row) {
        SCOPED_TRACE(c.name);
        store_->connection.lock()->arm_fault({FaultPlan::Op::step, 1, true});
        auto failed = c.write();
        store_->connection.lock()->disarm_fault();
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is(ErrorKind::store)) << failed.error().text();
        EXPECT_EQ(failed.error().code, "sqlite");
        EXPECT_EQ(cli("select hex(body) || hex(progress) from outbox;"), kept);
    }
}
