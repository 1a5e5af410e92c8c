// Opening "offline.db": the schema, the migrations of older files, the settings and the wipe, checked
// through the sqlite3 command line.
#include <sqlite3.h>

#include "store/accounts.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/vault.h"
#include "store/wipe.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

namespace {

// Guards the life of the database file: creation, upgrade of older files, reopening, settings,
// wiping, and the behaviour of the store when writes fail. The usual path is to plant rows with
// the sqlite3 tool, open the store or call a function on it, and read the file again from outside,
// so that what is on disk is judged and not what the store believes. The failure tests look for
// two things, a reported failure and unchanged rows. This text is compared literally with the
// .schema output, so a changed column, trigger or even creation order has to be repeated here.
const char* kFreshSchema =
    "CREATE TABLE cache(key text primary key, value blob not null, size integer not null, at integer not null);\n"
    "CREATE INDEX cache_at on cache(at);\n"
    "CREATE TABLE outbox(id integer primary key autoincrement, path text not null, body blob not null, summary blob not null, created integer not null, error text, account text not null default '', progress blob);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE blobs(id integer primary key autoincrement, kind text not null, data blob not null);\n"
    "CREATE TABLE settings(key text primary key, value text not null);\n"
    "CREATE TABLE idmap(queued text primary key, real text not null);\n"
    "CREATE TABLE ext_accounts(id text primary key, sealed blob not null, owner text not null default '');\n"
    "CREATE TABLE certs(fingerprint text primary key, email text, own integer not null, sealed blob not null, confirmed integer not null default 0);\n"
    "CREATE TABLE pgp_keys(fingerprint text primary key, email text, secret integer not null, sealed blob not null);\n"
    "CREATE TABLE known_accounts(account text primary key, server text not null, user text not null, seen integer not null, out integer not null default 0);\n"
    "CREATE TABLE peer_certs(account text not null, fingerprint text not null, email text, confirmed integer not null default 0, sealed blob not null, primary key(account, fingerprint));\n"
    "CREATE TABLE peer_pgp(account text not null, fingerprint text not null, email text, sealed blob not null, primary key(account, fingerprint));\n"
    "CREATE TABLE cache_stats(id integer primary key check(id = 1), rows integer not null, bytes integer not null);\n"
    "CREATE TRIGGER cache_stats_insert after insert on cache begin update cache_stats set rows = rows + 1, bytes = bytes + new.size where id = 1; end;\n"
    "CREATE TRIGGER cache_stats_delete after delete on cache begin update cache_stats set rows = rows - 1, bytes = bytes - old.size where id = 1; end;\n"
    "CREATE TRIGGER cache_stats_update after update of size on cache begin update cache_stats set bytes = bytes - old.size + new.size where id = 1; end;\n"
    "CREATE INDEX cache_account_at on cache(substr(key, 1, instr(key, '|')), at);";

}  // namespace

TEST_F(StoreTest, FirstOpenCreatesEveryTableInWalMode) {
    EXPECT_TRUE(std::filesystem::exists(db_path()));
    // The log holds the same rows as the main file until they are copied over, so it needs the
    // same owner-only access. The mask removes bits other than the permissions.
    for (const char* suffix : {"", "-wal"}) {
        auto perms = std::filesystem::status(db_path().string() + suffix).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << suffix;
    }
    // sqlite_sequence is the engine's own table, made for the autoincrement columns. The three
    // triggers keep cache_stats in step with the cache: changing a size from 3 to 5, for example,
    // adds 2 to bytes.
    EXPECT_EQ(cli(".schema"), kFreshSchema);
    EXPECT_EQ(cli("pragma journal_mode;"), "wal");
    // The eleven tables and the cache's totals.
    EXPECT_EQ(cli("select count(*) from sqlite_master where type='table' and name<>'sqlite_sequence';"), "12");
    EXPECT_EQ(active_account_key(*store_), "");
    EXPECT_EQ(store_->cache_limit, kDefaultCacheLimit);
}

TEST_F(StoreTest, ConnectionSettings) {
    // These settings belong to a connection, not to the file, so they must be read through the
    // store's own handle; cli would report those of its own connection. The exception to this is
    // the journal mode, which the file keeps.
    auto db = store_->connection.lock();
    auto read = [&](const char* pragma) {
        auto stmt = db->prepare(pragma);
        return stmt && stmt->step() == Step::row ? stmt->integer(0).value_or(-1) : -1;
    };
    EXPECT_EQ(read("pragma synchronous"), 2);  // FULL
    EXPECT_EQ(read("pragma foreign_keys"), 1);
    EXPECT_EQ(read("pragma busy_timeout"), 5000);
    EXPECT_EQ(read("pragma temp_store"), 2);  // MEMORY: statement journals never become files
}

// A blob bound where it lies reads back as its bytes; an empty one is an empty blob, not NULL.
TEST(StoreStatement, BorrowedBlobsBindTheirBytes) {
    TempDir dir;
    auto db = Database::open(dir / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("create table t(v blob)"));
    // The statement only borrows these bytes, so they must stay alive and unchanged until it has
    // been executed.
    const Bytes bytes = to_bytes("geliehen");
    auto insert = db->prepare("insert into t values(?1)");
    ASSERT_TRUE(insert);
    for (ByteView v : {ByteView(bytes), ByteView()}) {
        // The engine refuses to bind to a statement that has run and was not reset, so this comes
        // before the bind in each round.
        insert->reset();
        insert->bind_blob_borrowed(1, v);
        ASSERT_TRUE(insert->execute());
    }
    auto read = db->prepare("select v, typeof(v) from t order by rowid");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->step(), Step::row);
    EXPECT_EQ(read->blob(0), bytes);
    ASSERT_EQ(read->step(), Step::row);
    // The type is asked of the engine, since binding a null pointer as a blob stores NULL, and an
    // empty view may well carry one.
    EXPECT_EQ(read->text(1), "blob");
    EXPECT_EQ(read->blob(0), Bytes{});
}

// A kept statement is prepared once per text and handed out again reset, its parameters unbound; a
// fault armed after it was kept reaches it as it reaches a fresh one.
TEST(StoreStatement, KeptStatementsComeBackResetUnboundAndUnderTheArmedPlan) {
    TempDir dir;
    auto db = Database::open(dir / "t.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("create table t(v); insert into t values(1), (2);"));
    const char* sql = "select v, ?1 from t order by v";
    auto first = db->kept(sql);
    ASSERT_TRUE(first);
    (*first)->bind(1, std::int64_t{7});
    // Stops in the middle of the result with 7 still bound, the state that the next request for
    // the same text must not inherit.
    ASSERT_EQ((*first)->step(), Step::row);
    EXPECT_EQ((*first)->integer(1), 7);
    auto other = db->kept("select 2");
    ASSERT_TRUE(other);
    auto again = db->kept(sql);
    ASSERT_TRUE(again);
    // Kept statements are found by their text, so the pointer is the same although another one was
    // requested in between. It also means that asking for a text again resets the statement an
    // earlier holder may still be stepping.
    EXPECT_EQ(*again, *first);
    EXPECT_NE(*other, *first);
    ASSERT_EQ((*again)->step(), Step::row);
    EXPECT_EQ((*again)->integer(0), 1);  // from the first row again
    EXPECT_EQ((*again)->integer(1), std::nullopt);
    // Armed after the statement was prepared: a plan that took effect only while preparing would
    // miss it, and the step would succeed.
    db->arm_fault({FaultPlan::Op::step, 1});
    auto faulted = db->kept(sql);
    ASSERT_TRUE(faulted);
    EXPECT_EQ((*faulted)->step(), Step::error);
    EXPECT_TRUE(db->fault_fired());
    db->disarm_fault();
    EXPECT_EQ((*db->kept(sql))->step(), Step::row);
}

TEST(StoreOpen, MigratesAFileWithoutPeerTablesOrNewColumns) {
    use_memory_vault();
    TempDir dir;
    // The older tables lack outbox.account and progress, ext_accounts.owner, certs.confirmed and
    // known_accounts.out, so the inserts leave these out. Each table gets a row that must be kept,
    // and cache, certs and pgp_keys also one that the upgrade drops.
    sqlite_cli(dir / "offline.db",
               std::string(kOlderTables) +
               "insert into cache values('old-form', x'00', 1, 1), ('abcd|hash', x'00', 1, 2);"
               "insert into outbox(path, body, summary, created) values('/api/jmap', x'01', x'02', 3);"
               "insert into ext_accounts values('ext:1', x'03');"
               "insert into certs values('own', 'a@x', 1, x'04'), ('peer', 'b@x', 0, x'05');"
               "insert into pgp_keys values('secret', 'a@x', 1, x'06'), ('public', 'b@x', 0, x'07');"
               "insert into known_accounts values('k1', 'https://s', 'u', 9);"
               "insert into settings values('active_account', 'abcd');");
    auto store = open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(store) << store.error().text();
    auto cli = [&](const std::string& sql) { return sqlite_cli(dir / "offline.db", sql); };
    EXPECT_EQ(cli("pragma journal_mode;"), "wal");
    // Foreign certificates and public keys (own or secret equal to 0) are dropped by the upgrade;
    // what belongs to the user is kept, here with confirmed at its default of 0.
    EXPECT_EQ(cli("select fingerprint, confirmed from certs;"), "own|0");
    EXPECT_EQ(cli("select fingerprint from pgp_keys;"), "secret");
    // A cache key without a bar names no account and could not be assigned to one, so the row
    // goes.
    EXPECT_EQ(cli("select key from cache;"), "abcd|hash");
    // The queued request survives under its old id. The empty account marks it as unowned, which a
    // later activation can claim.
    EXPECT_EQ(cli("select id, account = '', progress is null from outbox;"), "1|1|1");
    EXPECT_EQ(cli("select id, owner = '' from ext_accounts;"), "ext:1|1");
    EXPECT_EQ(cli("select account, out from known_accounts;"), "k1|0");
    EXPECT_EQ(cli("select count(*) from sqlite_master where name in ('peer_certs', 'peer_pgp', 'cache_at', 'cache_account_at');"),
              "4");
    EXPECT_EQ(active_account_key(**store), "abcd");
}

TEST(StoreOpen, ReopeningAnUpToDateFileKeepsItsRows) {
    use_memory_vault();
    TempDir dir;
    // The returned store is a temporary and gone after this line, so the rows below are added to a
    // file that is already up to date.
    ASSERT_TRUE(open_offline_store(dir.path(), std::nullopt));
    // Rows that a first open after an upgrade would drop: they must survive every later open.
    sqlite_cli(dir / "offline.db",
               "insert into cache values('no-bar', x'00', 1, 1);"
               "insert into certs(fingerprint, email, own, sealed) values('peer', 'b@x', 0, x'05');"
               "insert into pgp_keys values('public', 'b@x', 0, x'07');");
    auto schema_before = sqlite_cli(dir / "offline.db", ".schema");
    auto again = open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select key from cache; select fingerprint from certs; select fingerprint from pgp_keys;"),
              "no-bar\npeer\npublic");
    EXPECT_EQ(sqlite_cli(dir / "offline.db", ".schema"), schema_before);
}

TEST(StoreOpen, AnExistingFileAndItsJournalsBecomeOwnerOnly) {
    use_memory_vault();
    TempDir dir;
    auto first = open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(first);
    // The first store stays open, so that its log and shared-memory files are there as well.
    EXPECT_TRUE(set_setting(**first, "a", "1"));
    namespace fs = std::filesystem;
    // Readable by everyone, so that the second open has something to tighten on all three files.
    // Setting the mode only when a file is created would not be enough.
    const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(dir.path().string() + "/offline.db" + suffix)) << suffix;
        fs::permissions(dir.path().string() + "/offline.db" + suffix, shared);
    }
    auto again = open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(again) << again.error().text();
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(fs::status(dir.path().string() + "/offline.db" + suffix).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << suffix;
}

TEST(StoreOpen, TheCacheTotalsAreCountedOnlyWhenTheirRowIsMissing) {
    use_memory_vault();
    TempDir dir;
    ASSERT_TRUE(open_offline_store(dir.path(), std::nullopt));
    // Sizes whose sum cannot be counted (the engine's sum() refuses to overflow): an open that reads the
    // whole cache fails on them, one that keeps to the totals row does not.
    sqlite_cli(dir / "offline.db",
               "insert into cache values('k|1', x'00', 9223372036854775807, 1), ('k|2', x'00', 9223372036854775807, 2);"
               "update cache_stats set rows = 2, bytes = 5;");
    // The total of 5 is deliberately wrong. If the open recounted, it would either fail on the
    // overflowing sum or replace the 5; keeping it shows that the table was not read.
    auto again = open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select rows, bytes from cache_stats;"), "2|5");
    // Closes the store, so that the row is missing when the next open looks for it.
    again->reset();
    // Without the row they are counted from the table.
    sqlite_cli(dir / "offline.db", "update cache set size = 3 where key = 'k|1'; update cache set size = 4 where key = 'k|2'; delete from cache_stats;");
    ASSERT_TRUE(open_offline_store(dir.path(), std::nullopt));
    // Two rows with 3 + 4 bytes. The sizes were made small before the totals row was deleted, as
    // the sum would otherwise still overflow.
    EXPECT_EQ(sqlite_cli(dir / "offline.db", "select rows, bytes from cache_stats;"), "2|7");
}

TEST(StoreOpen, FailsWithSpeicherWhenTheFileCannotBeMade) {
    use_memory_vault();
    TempDir dir;
    // A plain file where the folder should be: the database cannot be created below it.
    write_file(dir / "not-a-folder", "x");
    auto r = open_offline_store(dir / "not-a-folder", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Speicher: ")) << r.error().text();

    // A file that is no database fails at the schema step, with the engine's text.
    write_file(dir / "offline.db", std::string(4096, 'x'));
    r = open_offline_store(dir.path(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("Speicher: ")) << r.error().text();
    // The file may belong to something else, so a failed open must not overwrite or replace it.
    EXPECT_EQ(read_file(dir / "offline.db"), std::string(4096, 'x'));
}

TEST(StoreOpen, AFixUpThatCannotBeMadeFailsTheOpenAndLeavesTheFileAsItWas) {
    use_memory_vault();
    TempDir dir;
    // An older file whose known_accounts is a view, which takes no column: the open must not go on
    // without it, nor drop the rows an upgrade drops, nor turn the journal's rows into anything else.
    sqlite_cli(dir / "offline.db",
               "create table cache(key text primary key, value blob not null, size integer not null, at integer not null);"
               "create table outbox(id integer primary key autoincrement, path text not null, body blob not null, summary blob not null, created integer not null, error text);"
               "create table settings(key text primary key, value text not null);"
               "create table certs(fingerprint text primary key, email text, own integer not null, sealed blob not null);"
               "create view known_accounts as select 'k1' as account, 'https://s' as server, 'u' as user, 9 as seen;"
               "insert into cache values('old-form', x'00', 1, 1), ('abcd|hash', x'00', 1, 2);"
               "insert into outbox(path, body, summary, created) values('/api/jmap', x'01', x'02', 3);"
               "insert into certs values('own', 'a@x', 1, x'04'), ('peer', 'b@x', 0, x'05');"
               "insert into settings values('active_account', 'abcd');");
    // The dump taken before the open is the yardstick for the rows an upgrade would drop, old-form
    // and peer, as well as for the outbox columns it would add.
    const std::string before = sqlite_cli(dir / "offline.db", ".dump");
    auto store = open_offline_store(dir.path(), std::nullopt);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is(ErrorKind::store));
    EXPECT_TRUE(store.error().text().starts_with("Speicher: ")) << store.error().text();
    // The message names table and column, which tells the reader which step of the upgrade failed.
    EXPECT_NE(store.error().message.find("known_accounts.out"), std::string::npos) << store.error().text();
    // Upgrade steps that would have worked on the other tables have left no trace either: a file
    // is upgraded completely or not at all.
    EXPECT_EQ(sqlite_cli(dir / "offline.db", ".dump"), before);
}

TEST(CacheLimit, FromThePolicy) {
    struct Case { std::optional<std::uint32_t> mb; std::uint64_t bytes; };
    // Without a policy the limit is 512 MB (512 * 1048576 = 536870912). Values below 50 are raised
    // to 50, so 0 does not switch the cache off: 50 * 1048576 = 52428800. From 51 on the value is
    // taken as it is. The largest one needs 64-bit arithmetic, since the product in 32 bits would
    // overflow.
    for (auto c : {Case{std::nullopt, 536870912}, Case{0, 52428800}, Case{10, 52428800}, Case{50, 52428800},
                   Case{51, 51ull * 1048576}, Case{1024, 1073741824}, Case{4294967295u, 4294967295ull * 1048576}})
        EXPECT_EQ(cache_size_limit(c.mb), c.bytes) << (c.mb ? *c.mb : -1);
    use_memory_vault();
    TempDir dir;
    auto store = open_offline_store(dir.path(), 51);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->cache_limit, 51ull * 1048576);
}

TEST_F(StoreTest, SettingsReadWriteDelete) {
    EXPECT_FALSE(get_setting(*store_, "channel"));
    EXPECT_TRUE(set_setting(*store_, "channel", "stabil"));
    EXPECT_TRUE(set_setting(*store_, "channel", "vorab"));
    EXPECT_EQ(get_setting(*store_, "channel"), "vorab");
    EXPECT_TRUE(set_setting(*store_, "outbox_notice", ""));
    // An empty value is present, unlike a missing key, which gives no value at all.
    EXPECT_EQ(get_setting(*store_, "outbox_notice"), "");
    // Deleting what is not there counts as success; false is kept for a failing database.
    EXPECT_TRUE(delete_setting(*store_, "missing"));
    EXPECT_TRUE(delete_setting(*store_, "channel"));
    EXPECT_FALSE(get_setting(*store_, "channel"));
    // Values are bound, never spliced.
    EXPECT_TRUE(set_setting(*store_, "k'); drop table settings; --", "v'"));
    EXPECT_EQ(get_setting(*store_, "k'); drop table settings; --"), "v'");
}

TEST_F(StoreTest, DeleteSettingsLikeTakesTheExactNameAndPrefixOnly) {
    // Each near miss catches another way of matching. In LIKE the underscore stands for any
    // character and letter case is ignored, which would take device-key:x, deviceXkey:x and
    // DEVICE_KEY:... as well. A plain prefix would take device_keyX and device_keys:x. The
    // semicolon follows the colon directly in ASCII, so device_key; sits just behind the end of
    // the range that starts with device_key and a colon.
    const char* keys[] = {"device_key",          "device_key:https://a.example/", "device_key:", "device_keyX",
                          "device_keys:x",       "DEVICE_KEY:https://a.example/", "device-key:x", "deviceXkey:x",
                          "device_bound:https://a.example/", "xdevice_key:1", "device_key;", "device_kez"};
    for (const char* k : keys) EXPECT_TRUE(set_setting(*store_, k, "1"));
    EXPECT_TRUE(delete_settings_like(*store_, "device_key"));
    // Three of the twelve are gone: the exact name, the name with a colon, and the one with a
    // server after it.
    EXPECT_EQ(cli("select key from settings order by key;"),
              "DEVICE_KEY:https://a.example/\ndevice-key:x\ndeviceXkey:x\ndevice_bound:https://a.example/\n"
              "device_key;\ndevice_keyX\ndevice_keys:x\ndevice_kez\nxdevice_key:1");
}

TEST_F(StoreTest, WipeEmptiesAccountDataAndKeepsSettingsAndKnownAccounts) {
    auto key = remember_known_account(*store_, "https://s.example", "u").value();
    EXPECT_TRUE(activate_store_account(*store_, key));
    // The rows belong to k, not to the active account: the wipe does not ask for the owner. certs
    // and pgp_keys, which removing one account leaves alone, are emptied here too.
    cli("insert into cache values('k|x', x'00', 1, 1);"
        "insert into outbox(path, body, summary, created, account) values('/api/jmap', x'01', x'02', 3, 'k');"
        "insert into blobs(kind, data) values('text/plain', x'00');"
        "insert into idmap values('offline-1-a', 'M1');"
        "insert into ext_accounts values('ext:1', x'03', 'k');"
        "insert into certs values('own', 'a@x', 1, x'04', 0);"
        "insert into pgp_keys values('secret', 'a@x', 1, x'06');"
        "insert into peer_certs values('k', 'f', 'b@x', 0, x'05');"
        "insert into peer_pgp values('k', 'f', 'b@x', x'05');"
        "insert into settings values('server', 'https://s.example');");
    EXPECT_TRUE(wipe_local_data(*store_));
    // Counts are never negative, so the sum is 0 only if each of the nine tables is empty.
    EXPECT_EQ(cli("select (select count(*) from cache) + (select count(*) from outbox) + (select count(*) from blobs) +"
                  " (select count(*) from idmap) + (select count(*) from ext_accounts) + (select count(*) from certs) +"
                  " (select count(*) from pgp_keys) + (select count(*) from peer_certs) + (select count(*) from peer_pgp);"),
              "0");
    EXPECT_EQ(cli("select account, out from known_accounts;"), key + "|1");
    EXPECT_EQ(get_setting(*store_, "server"), "https://s.example");
    EXPECT_EQ(get_setting(*store_, "active_account"), key);
    // Known accounts are marked as signed out, yet the active account stays, both in the settings
    // and in memory.
    EXPECT_EQ(active_account_key(*store_), key);
}

TEST_F(StoreTest, AWipeThatFailsHalfwayLeavesEverything) {
    cli("insert into cache values('k|x', x'00', 1, 1);"
        "insert into peer_certs values('k', 'f', 'b@x', 0, x'05');"
        "insert into known_accounts values('k', 'https://s', 'u', 1, 0);"
        // The delete of peer_certs comes after cache, outbox, blobs ... in the batch: make it fail there.
        "create trigger refuse before delete on peer_certs begin select raise(abort, 'nein'); end;");
    EXPECT_FALSE(wipe_local_data(*store_));
    // The cache row was already deleted when the trigger stopped the batch. That it is back, and
    // out still 0, shows that the whole wipe is one transaction.
    EXPECT_EQ(cli("select count(*) from cache; select count(*) from peer_certs; select out from known_accounts;"), "1\n1\n0");
    // The store is still usable afterwards: no transaction was left open.
    EXPECT_TRUE(set_setting(*store_, "after", "1"));
    EXPECT_EQ(cli("select value from settings where key='after';"), "1");
}

TEST_F(StoreTest, OperationsOnALockedDatabaseReportNothingAndChangeNothing) {
    auto k1 = remember_known_account(*store_, "https://s.example", "u").value();
    cli("insert into settings values('a', 'old');"
        "insert into outbox(path, body, summary, created, account) values('/p', x'00', x'00', 1, '" + k1 + "');"
        "insert into idmap values('q', 'r');");
    {
        auto db = store_->connection.lock();
        // The timeout is set on the store's own connection, as it does not apply to others. The
        // block ends here because the store functions below have to take the same lock themselves.
        sqlite3_busy_timeout(db->handle(), 20);  // the test does not wait out the 5 s
    }
    // Another connection holds the write lock for the whole test.
    auto other = Database::open(db_path());
    ASSERT_TRUE(other);
    // An immediate transaction takes the write lock at once. In WAL mode readers are not held up
    // by it, which is why the calls below split: writes return false, reads still give the last
    // committed state.
    ASSERT_TRUE(other->exec("begin immediate; update settings set value=value;"));

    EXPECT_FALSE(set_setting(*store_, "a", "new"));
    EXPECT_FALSE(delete_setting(*store_, "a"));
    EXPECT_FALSE(delete_settings_like(*store_, "a"));
    EXPECT_EQ(get_setting(*store_, "a"), "old");
    EXPECT_FALSE(wipe_local_data(*store_));
    EXPECT_FALSE(remember_known_account(*store_, "https://t.example", "v"));
    EXPECT_FALSE(activate_store_account(*store_, "k2"));
    // Only the stored setting failed. The key in memory has changed to k2 although the call
    // returned false, so false does not mean that the former account is still active.
    EXPECT_EQ(active_account_key(*store_), "k2");
    EXPECT_FALSE(remove_account_data(*store_, k1));
    EXPECT_FALSE(forget_server_data(*store_, "https://s.example"));
    EXPECT_FALSE(delete_known_account(*store_, "https://s.example", "u"));
    EXPECT_TRUE(signed_out_accounts(*store_).empty());
    EXPECT_EQ(known_account_logins(*store_).size(), 1u);
    EXPECT_EQ(outbox_counts_by_account(*store_).size(), 1u);

    ASSERT_TRUE(other->exec("rollback;"));
    // The zero at the end belongs to active_account: k2 never reached the file. The one known
    // account is k1, still signed in, so the refused calls left nothing half done that the end of
    // the lock could have released.
    EXPECT_EQ(cli("select value from settings where key='a'; select count(*) from outbox; select count(*) from idmap;"
                  "select count(*) from known_accounts where out=0; select count(*) from settings where key='active_account';"),
              "old\n1\n1\n1\n0");
    // Once the lock is gone the store works again.
    EXPECT_TRUE(set_setting(*store_, "a", "new"));
    EXPECT_EQ(get_setting(*store_, "a"), "new");
}

TEST_F(StoreTest, OperationsOnMissingTablesReportNothing) {
    // The statements now fail while being prepared, not while running. Calls with a yes or no
    // answer must turn this into false, lists and counts into empty results, and none may throw.
    cli("drop table settings; drop table known_accounts; drop table outbox; drop table blobs; drop table idmap;");
    EXPECT_FALSE(set_setting(*store_, "a", "1"));
    EXPECT_FALSE(get_setting(*store_, "a"));
    EXPECT_FALSE(wipe_local_data(*store_));
    EXPECT_FALSE(remember_known_account(*store_, "https://s.example", "u"));
    EXPECT_FALSE(activate_store_account(*store_, "k"));
    EXPECT_TRUE(signed_out_accounts(*store_).empty());
    EXPECT_TRUE(known_account_logins(*store_).empty());
    EXPECT_TRUE(outbox_counts_by_account(*store_).empty());
    EXPECT_FALSE(remove_account_data(*store_, "k"));
    // The list of accounts for this server comes back empty when its table is missing, so there is
    // nothing that could fail.
    EXPECT_TRUE(forget_server_data(*store_, "https://s.example"));  // no known account to remove
}

TEST_F(StoreTest, OperationsOnAReadOnlyDatabaseReportNothing) {
    EXPECT_TRUE(set_setting(*store_, "a", "old"));
    {
        auto db = store_->connection.lock();
        // With query_only the engine refuses writes on this connection at once, without waiting,
        // and goes on reading. The file itself stays writable for others.
        ASSERT_TRUE(db->exec("pragma query_only=1;"));
    }
    EXPECT_FALSE(set_setting(*store_, "a", "new"));
    EXPECT_EQ(get_setting(*store_, "a"), "old");
    EXPECT_FALSE(wipe_local_data(*store_));
    EXPECT_FALSE(remember_known_account(*store_, "https://s.example", "u"));
    // The key is computed from the two strings alone, so it is available even when the account
    // could not be remembered.
    auto key = account_key("https://s.example", "u");
    EXPECT_EQ(key.size(), 16u);
    EXPECT_TRUE(known_account_logins(*store_).empty());
    EXPECT_FALSE(remove_account_data(*store_, key));
    EXPECT_FALSE(delete_settings_like(*store_, "a"));
    EXPECT_EQ(get_setting(*store_, "a"), "old");
}
