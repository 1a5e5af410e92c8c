// Offline blob ids and the blob table.
#include "common/encoding.h"
#include "store/blobs.h"
#include "store/rows.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

// Follows an offline blob from the id text in a request body to its row in the blobs table and
// back to its release. Ids are found by scanning bytes, turned into row numbers by a strict parse,
// and looked up in the sealed bodies of the outbox, which decide whether a blob may be deleted.
// Where the outbox cannot be read in full, nothing may be released.
TEST(OfflineBlobIds, FoundInABody) {
    auto ids = collect_offline_blob_ids(as_bytes(
        "offline-blob-3 \xff offline-blob-03 {\"x\":\"offline-blob-3\"} offline-blob-x offline-blob- offline-blob-42z"
        "offline-blob-offline-blob-5"));
    // Order of first appearance, exact repeats dropped. 3 and 03 are different texts here,
    // although they name the same row. An id ends at the first non-digit (42z gives 42), and after
    // a prefix without digits the scan still finds the prefix that follows directly.
    EXPECT_EQ(ids, (std::vector<std::string>{"offline-blob-3", "offline-blob-03", "offline-blob-42", "offline-blob-5"}));
    EXPECT_TRUE(collect_offline_blob_ids({}).empty());
}

TEST(OfflineBlobIds, RowNumbers) {
    struct Case { const char* id; std::optional<std::int64_t> row; };
    // One sign and leading zeros are accepted, but the rest must be digits to the end and fit 64
    // signed bits: 9223372036854775807 is the last valid row, one more gives none.
    for (auto c : {Case{"offline-blob-7", 7}, Case{"offline-blob-+5", 5}, Case{"offline-blob--2", -2}, Case{"offline-blob-007", 7},
                   Case{"offline-blob-", {}}, Case{"offline-blob-5x", {}}, Case{"offline-blob-+", {}}, Case{"offline-blob- 5", {}},
                   Case{"offline-blob-9223372036854775807", INT64_MAX}, Case{"offline-blob-9223372036854775808", {}},
                   Case{"offline-blob--9223372036854775808", INT64_MIN}, Case{"Offline-blob-1", {}}, Case{"blob-1", {}}})
        EXPECT_EQ(offline_blob_row(c.id), c.row) << c.id;
}

TEST(OfflineBlobIds, FromSealedBodiesBodyAfterBody) {
    use_memory_vault();
    std::vector<Bytes> bodies = {seal(to_bytes("offline-blob-1 offline-blob-2")), to_bytes("offline-blob-3"),
                                 seal(to_bytes("offline-blob-2"))};
    // Repeats are dropped within a body but not across bodies, and the unsealed second body adds
    // nothing.
    EXPECT_EQ(outbox_body_blob_ids(bodies), (std::vector<std::string>{"offline-blob-1", "offline-blob-2", "offline-blob-2"}));
}

TEST_F(StoreTest, StoreLoadAndDeleteBlobs) {
    auto id = store_offline_blob(*store_, "image/png", to_bytes("PNG"));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "offline-blob-1");
    EXPECT_EQ(*store_offline_blob(*store_, "", {}), "offline-blob-2");
    auto blob = load_offline_blob(*store_, "offline-blob-+1");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->kind, "image/png");
    EXPECT_EQ(blob->data, to_bytes("PNG"));
    auto empty = load_offline_blob(*store_, "offline-blob-2");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.empty());
    // The stored bytes are sealed.
    EXPECT_EQ(cli("select length(data) from blobs where id=1;"), "31");
    for (const char* bad : {"offline-blob-", "offline-blob-5x", "offline-blob-99999999999999999999", "offline-blob-77"})
        EXPECT_FALSE(load_offline_blob(*store_, bad)) << bad;
    cli("update blobs set data=x'0011' where id=2;");
    EXPECT_FALSE(load_offline_blob(*store_, "offline-blob-2"));
    // A malformed id counts as nothing to delete, not as a failure, and must not be cut down to
    // row 1.
    EXPECT_TRUE(delete_offline_blob(*store_, "offline-blob-1x"));
    EXPECT_TRUE(delete_offline_blob(*store_, "offline-blob-1"));
    EXPECT_EQ(cli("select id from blobs;"), "2");
}

TEST_F(StoreTest, ReleaseUnusedBlobsKeepsThoseAQueuedBodyNames) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_offline_blob(*store_, "t", to_bytes("x")));
    cli("insert into outbox(path, body, summary, created, account) values"
        " ('/p', x'" + hex_encode(seal(to_bytes("offline-blob-1"))) + "', x'00', 1, 'a'),"
        " ('/p', x'" + hex_encode(seal(to_bytes("offline-blob-02"))) + "', x'00', 1, 'other');");
    // Only blobs named in the given body are candidates: 1, 2 and 3. 1 is still queued, and 2 is
    // too, since 02 is matched by row number and rows of other accounts count. So 3 goes, and 4
    // stays because the body does not name it.
    EXPECT_TRUE(release_unused_offline_blobs(*store_, to_bytes("offline-blob-1 offline-blob-2 offline-blob-3")));
    EXPECT_EQ(cli("select id from blobs order by id;"), "1\n2\n4");
    EXPECT_TRUE(release_unused_offline_blobs(*store_, to_bytes("no ids")));
    EXPECT_EQ(cli("select count(*) from blobs;"), "3");
}

TEST_F(StoreTest, ReleaseUnusedBlobsDeletesNothingWhileTheOutboxCannotBeRead) {
    ASSERT_TRUE(store_offline_blob(*store_, "t", to_bytes("x")));
    // A queued body that does not open (another vault key, damage) may name the blob.
    cli("insert into outbox(path, body, summary, created, account) values ('/p', x'00112233', x'00', 1, 'a');");
    // An unreadable body blocks the release but is no error, so the result is true; without the
    // table the query itself fails and the result is false.
    EXPECT_TRUE(release_unused_offline_blobs(*store_, to_bytes("offline-blob-1")));
    EXPECT_EQ(cli("select count(*) from blobs;"), "1");
    cli("drop table outbox;");
    EXPECT_FALSE(release_unused_offline_blobs(*store_, to_bytes("offline-blob-1")));
    EXPECT_EQ(cli("select count(*) from blobs;"), "1");
}

TEST_F(StoreTest, RowHelpersSkipWhatCannotBeRead) {
    cli("create table t(n integer, v); insert into t values"
        " (1, x'" + hex_encode(seal(to_bytes("eins"))) + "'), (2, null), (3, 42), (4, x'00'), (5, x'" +
        hex_encode(seal(to_bytes("fuenf"))) + "');");
    auto db = store_->connection.lock();
    {
        auto stmt = db->prepare("select v from t order by n");
        ASSERT_TRUE(stmt);
        std::vector<Bytes> opened;
        while (auto plain = next_unsealed_row(*stmt)) opened.push_back(std::move(*plain));
        // Null, the integer and the bytes that do not unseal are skipped inside the helper. If it
        // returned empty for them, the loop would end before row 5.
        EXPECT_EQ(opened, (std::vector<Bytes>{to_bytes("eins"), to_bytes("fuenf")}));
    }
    {
        auto stmt = db->prepare("select v from t order by n");
        ASSERT_TRUE(stmt);
        int count = 0;
        while (collect_blob_rows(*stmt)) ++count;
        EXPECT_EQ(count, 3);  // null and the integer are no bytes
    }
}
