// Store writes and the store's open under injected faults: the connection fails its Nth prepare, step or
// commit, for every N the operation reaches, and each write either reports the failure having changed
// nothing or is whole; an open either gives the whole store or fails with a store error, losing no row.
#include <sqlite3.h>

#include <ostream>

#include "store/accounts.h"
#include "store/blobs.h"
#include "store/ext_accounts.h"
#include "store/outbox.h"
#include "store/response_cache.h"
#include "store/secure_rows.h"
#include "store/settings.h"
#include "store/wipe.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

namespace {

constexpr const char* kFaultAccount = "0123456789abcdef";
constexpr FaultPlan::Op kEveryOp[] = {FaultPlan::Op::prepare, FaultPlan::Op::step, FaultPlan::Op::commit};

class StoreFaults : public StoreTest {
protected:
    void arm(FaultPlan plan) { store_->connection.lock()->arm_fault(std::move(plan)); }
    // Disarms the plan; whether it failed an operation.
    bool disarm() {
        auto db = store_->connection.lock();
        db->disarm_fault();
        return db->fault_fired();
    }
    std::int64_t count(const std::string& sql) {
        auto db = store_->connection.lock();
        auto stmt = db->prepare(sql);
        return stmt && stmt->step() == Step::row ? stmt->integer(0).value_or(-1) : -1;
    }
    // The rows the writes below touch, without sealed values (sealing is never twice the same) or times.
    std::string rows_text() {
        static const char* const kQueries[] = {
            "select key || '=' || value from settings order by key",
            "select 'blob ' || kind from blobs order by kind",
            "select 'outbox ' || account || ' ' || (progress is not null) || ' ' || length(body) from outbox order by id",
            "select 'cert ' || fingerprint || ' ' || coalesce(email, '') || ' ' || own from certs order by fingerprint",
            "select 'peer ' || account || ' ' || fingerprint || ' ' || confirmed from peer_certs order by account, fingerprint",
            "select 'pgp ' || fingerprint || ' ' || secret from pgp_keys order by fingerprint",
            "select 'peer pgp ' || account || ' ' || fingerprint from peer_pgp order by account, fingerprint",
            "select 'ext ' || id || ' ' || owner from ext_accounts order by id",
            "select 'cache ' || key from cache order by key",
            "select 'known ' || account || ' ' || server || ' ' || user || ' ' || out from known_accounts order by account",
        };
        std::string out;
        auto db = store_->connection.lock();
        for (const char* sql : kQueries) {
            auto stmt = db->prepare(sql);
            if (!stmt) return "unreadable";
            while (stmt->step() == Step::row) out += stmt->text(0).value_or("?") + "\n";
        }
        return out;
    }
    // The cache's kept totals agree with its rows.
    bool totals_agree() {
        return count("select (select rows from cache_stats) = count(*) and (select bytes from cache_stats) = coalesce(sum(size), 0) from cache") == 1;
    }

    // Runs `operation` once with the Nth operation of each kind failing, for every N it reaches; `check`
    // gets the outcome of each faulted run.
    template <class Setup, class Operation, class Check>
    void under_every_fault(Setup setup, Operation operation, Check check) {
        for (FaultPlan::Op op : kEveryOp) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE("operation " + std::to_string(int(op)) + ", failing number " + std::to_string(n));
                setup();
                arm({op, n});
                auto outcome = operation();
                if (!disarm()) {
                    EXPECT_TRUE(outcome) << "no fault left to inject, yet it failed";
                    break;
                }
                check(bool(outcome));
                ASSERT_LT(n, 200) << "the operation never ends";
            }
        }
    }
};

TEST_F(StoreFaults, ThePlanFailsTheNthOperationOfItsKindAndOnlyThoseItNames) {
    auto db = store_->connection.lock();
    db->arm_fault({FaultPlan::Op::prepare, 2});
    EXPECT_TRUE(db->prepare("select 1"));
    EXPECT_FALSE(db->prepare("select 1"));
    EXPECT_TRUE(db->prepare("select 1"));
    // A failed commit is rolled back: the row is not there.
    db->arm_fault({FaultPlan::Op::commit, 1});
    EXPECT_FALSE(db->exec("insert into settings values('a', '1')"));
    EXPECT_TRUE(db->fault_fired());
    EXPECT_TRUE(db->exec("insert into settings values('b', '1')"));
    // From the first step of a statement on settings on, every one fails; others run.
    db->arm_fault({FaultPlan::Op::step, 1, true, "settings"});
    EXPECT_TRUE(db->exec("insert into idmap values('q', 'r')"));
    EXPECT_FALSE(db->exec("insert into settings values('c', '1')"));
    EXPECT_FALSE(db->exec("insert into settings values('d', '1')"));
    db->disarm_fault();
    EXPECT_EQ(cli("select key from settings order by key; select count(*) from idmap;"), "b\n1");
}

TEST_F(StoreFaults, ACacheWriteKeepsTheOldAnswerOrTheNewOneAndSaysWhich) {
    std::uint64_t oldest = 0;
    under_every_fault(
        [&] {
            EXPECT_TRUE(cache_put(*store_, kFaultAccount, "a", {200, {}, to_bytes("old")}));
            EXPECT_TRUE(cache_put(*store_, kFaultAccount, "b" + std::to_string(oldest++), {200, {}, to_bytes("b")}));
        },
        [&] { return cache_put(*store_, kFaultAccount, "a", {200, {}, to_bytes("new answer")}); },
        [&](bool written) {
            auto kept = cache_get(*store_, kFaultAccount, "a");
            ASSERT_TRUE(kept);
            EXPECT_EQ(to_string(kept->body), written ? "new answer" : "old");
            EXPECT_TRUE(totals_agree());
        });
}

TEST_F(StoreFaults, AWipeAndAnAccountsRemovalAreWholeOrNotDoneAndSaySo) {
    const std::string key = remember_known_account(*store_, "https://s.example", "u").value();
    EXPECT_TRUE(activate_store_account(*store_, key));
    // The account's rows: a queued mail naming an attachment kept here, a cache row, a peer certificate.
    auto fill = [&] {
        ASSERT_TRUE(store_->connection.lock()->exec(
            "delete from outbox; delete from blobs; delete from cache; delete from peer_certs;"
            "update known_accounts set out=0;"));
        auto blob = store_offline_blob(*store_, "image/png", to_bytes("PNG"));
        ASSERT_TRUE(blob);
        ASSERT_TRUE(queue_outbox_row(*store_, key, "/api/jmap", to_bytes(R"({"blobId":")" + *blob + R"("})"), {}));
        ASSERT_TRUE(cache_put(*store_, key, "x", {200, {}, to_bytes("kept")}));
        ASSERT_TRUE(store_->connection.lock()->exec("insert into peer_certs values('" + key + "', 'f', 'b@x', 0, x'05')"));
    };
    auto rows_left = [&] {
        return count("select (select count(*) from outbox) + (select count(*) from blobs) + (select count(*) from cache) +"
                     " (select count(*) from peer_certs) + (select count(*) from known_accounts where out=0)");
    };
    auto whole_or_nothing = [&](bool done) {
        EXPECT_EQ(rows_left(), done ? 0 : 5);
        EXPECT_TRUE(totals_agree());
    };
    under_every_fault(fill, [&] { return remove_account_data(*store_, key); }, whole_or_nothing);
    under_every_fault(fill, [&] { return wipe_local_data(*store_); }, whole_or_nothing);
}

template <class T>
Status outcome_of_write(const Result<T>& r) {
    if (r) return ok();
    return std::unexpected(r.error());
}

// Every other write of the store: under each injected fault it reports a failure and left the rows as
// they were, or reports success and made the whole change.
TEST_F(StoreFaults, EachWriteReportsItsFailureAndThenChangedNothing) {
    std::string blob_id;
    std::int64_t outbox_row = 0;
    // The rows every case starts from: settings, a kept upload, a queued row without owner, an own
    // certificate and key with a peer copy each, an unconfirmed peer certificate, a private account
    // with a kept message, a known account.
    auto base = [&] {
        ASSERT_TRUE(store_->connection.lock()->exec(
            "delete from settings; delete from blobs; delete from outbox; delete from certs; delete from peer_certs;"
            "delete from pgp_keys; delete from peer_pgp; delete from ext_accounts; delete from cache; delete from known_accounts;"
            "insert into settings values('k', 'old'), ('device_key', 'a'), ('device_key:s', 'b'), ('device_keys', 'c');"
            "insert into certs values('f', 'me@x', 1, x'01', 0);"
            "insert into peer_certs values('0123456789abcdef', 'f', 'me@x', 0, x'01'), ('0123456789abcdef', 'p', 'b@x', 0, x'01');"
            "insert into pgp_keys values('g', 'me@x', 1, x'01');"
            "insert into peer_pgp values('0123456789abcdef', 'g', 'me@x', x'01');"
            "insert into ext_accounts values('ext:1', x'01', '0123456789abcdef');"
            "insert into cache(key, value, size, at) values('0123456789abcdef|ext-raw:ext:1:m', x'01', 1, 1);"
            "insert into known_accounts values('" + account_key("https://s.example", "u") + "', 'https://s.example', 'u', 1, 1);"));
        store_->active_account.with_write([](std::string& a) { a = kFaultAccount; });
        auto blob = store_offline_blob(*store_, "image/png", to_bytes("PNG"));
        ASSERT_TRUE(blob);
        blob_id = *blob;
        auto queued = queue_outbox_row(*store_, "", "/api/jmap", to_bytes("{}"), {});
        ASSERT_TRUE(queued);
        outbox_row = *queued;
    };
    struct Case {
        const char* name;
        std::function<Status()> write;
    };
    const Case cases[] = {
        {"set_setting", [&] { return set_setting(*store_, "k", "new"); }},
        {"delete_setting", [&] { return delete_setting(*store_, "k"); }},
        {"delete_settings_like", [&] { return delete_settings_like(*store_, "device_key"); }},
        {"queue_outbox_row",
         [&] { return outcome_of_write(queue_outbox_row(*store_, kFaultAccount, "/api/jmap", to_bytes("{}"), {})); }},
        {"set_outbox_progress", [&] { return set_outbox_progress(*store_, outbox_row, R"({"done":1})"); }},
        {"store_outbox_body", [&] { return store_outbox_body(*store_, outbox_row, R"({"calls":[]})"); }},
        {"store_offline_blob", [&] { return outcome_of_write(store_offline_blob(*store_, "text/plain", to_bytes("B"))); }},
        {"delete_offline_blob", [&] { return delete_offline_blob(*store_, blob_id); }},
        {"release_unused_offline_blobs", [&] { return release_unused_offline_blobs(*store_, to_bytes(blob_id)); }},
        {"save_own_cert", [&] { return save_own_cert(*store_, "h", "new@x", to_bytes("{}")); }},
        {"save_peer_cert", [&] { return save_peer_cert(*store_, kFaultAccount, "q", "c@x", to_bytes("DER")); }},
        {"confirm_peer_cert", [&] { return confirm_peer_cert(*store_, kFaultAccount, "p"); }},
        {"delete_cert", [&] { return delete_cert(*store_, "f"); }},
        {"save_pgp_key secret", [&] { return save_pgp_key(*store_, "h", "new@x", true, to_bytes("{}")); }},
        {"save_pgp_key public", [&] { return save_pgp_key(*store_, "q", "c@x", false, to_bytes("{}")); }},
        {"delete_pgp_key", [&] { return delete_pgp_key(*store_, "g"); }},
        {"delete_ext_account", [&] { return delete_ext_account(*store_, "ext:1"); }},
        {"remember_known_account", [&] { return outcome_of_write(remember_known_account(*store_, "https://t.example", "v")); }},
        {"note_signed_in_account", [&] { return note_signed_in_account(*store_, "https://s.example", "u"); }},
        {"activate_store_account", [&] { return activate_store_account(*store_, "2222222222222222"); }},
        {"delete_known_account", [&] { return delete_known_account(*store_, "https://s.example", "u"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base();
        const std::string before = rows_text();
        ASSERT_TRUE(c.write());
        const std::string after = rows_text();
        ASSERT_NE(after, before) << "the write changes nothing to look at";
        under_every_fault(base, c.write, [&](bool written) { EXPECT_EQ(rows_text(), written ? after : before); });
    }
}

TEST_F(StoreFaults, ASentRowWhoseDeleteFailsIsNeverHandedOutAgain) {
    auto row = queue_outbox_row(*store_, kFaultAccount, "/api/jmap", to_bytes(R"({"calls":[]})"), {});
    ASSERT_TRUE(row);
    ASSERT_EQ(send_outbox_rows(*store_, kFaultAccount).size(), 1u);
    // The disk takes no delete of the outbox: the row stays in the file, but no replay gets it.
    arm({FaultPlan::Op::step, 1, true, "delete from outbox"});
    EXPECT_FALSE(delete_sent_outbox_row(*store_, *row));
    EXPECT_TRUE(send_outbox_rows(*store_, kFaultAccount).empty());
    EXPECT_EQ(count("select count(*) from outbox"), 1);
    // Once writes work again the row's delete is done before anything is handed out.
    EXPECT_TRUE(disarm());
    EXPECT_TRUE(send_outbox_rows(*store_, kFaultAccount).empty());
    EXPECT_EQ(count("select count(*) from outbox"), 0);
}

TEST_F(StoreFaults, CreatedIdsAreRecordedAllOrNone) {
    const auto answer = to_bytes(
        R"({"methodResponses":[["Email/set",{"created":{"k1":{"id":"M1"},"k2":{"id":"M2"},"k3":{"id":"M3"}}},"0"]]})");
    under_every_fault([&] { ASSERT_TRUE(store_->connection.lock()->exec("delete from idmap")); },
                      [&] { return record_created_ids(*store_, 7, answer); },
                      [&](bool recorded) { EXPECT_EQ(count("select count(*) from idmap"), recorded ? 3 : 0); });
}

// What an open may change of a file, read on a connection of the engine's own: the journal mode and the
// indexes, which only make reads fast (an open may leave them for the next one), and the tables with
// their triggers and rows.
struct FileContent {
    std::string journal, indexes, tables;
    bool operator==(const FileContent&) const = default;
    friend void PrintTo(const FileContent& c, std::ostream* os) { *os << c.journal << c.indexes << c.tables; }
};

FileContent file_content(const std::filesystem::path& folder) {
    sqlite3* db = nullptr;
    FileContent out;
    if (sqlite3_open_v2((folder / "offline.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        out.tables = "unreadable";
        return out;
    }
    auto lines = [](void* into, int n, char** values, char**) {
        auto& text = *static_cast<std::string*>(into);
        for (int i = 0; i < n; ++i) text += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
        text += "\n";
        return 0;
    };
    auto read = [&](const std::string& sql, std::string& into) {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), lines, &into, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "");
            into += "unreadable\n";
        }
        sqlite3_free(error);
    };
    read("pragma journal_mode", out.journal);
    read("select name, sql from sqlite_master where type='index' order by name", out.indexes);
    read("select type, name, sql from sqlite_master where type in ('table', 'trigger') order by name", out.tables);
    // Every column of every row, quoted, in key order.
    std::string queries;
    read("select 'select ' || (select group_concat('quote(\"' || name || '\")', ' || ''|'' || ') from pragma_table_info(m.name))"
         " || ' from \"' || m.name || '\" order by 1;' from sqlite_master m where type='table' order by name",
         queries);
    read(queries, out.tables);
    sqlite3_close(db);
    return out;
}

TEST(StoreOpenFaults, UnderEveryFaultTheOpenGivesTheWholeStoreOrAStoreErrorAndLosesNoRow) {
    use_memory_vault();
    TempDir dir;
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        // A file of an older version: no peer tables, no totals, columns missing, cache keys of the older
        // form, certificates and keys of others among the own ones.
        {"older file",
         [](const fs::path& folder) {
             sqlite_cli(folder / "offline.db",
                        std::string(kOlderTables) +
                        "insert into cache values('old-form', x'00', 1, 1), ('abcd|hash', x'0000', 2, 2);"
                        "insert into outbox(path, body, summary, created) values('/api/jmap', x'01', x'02', 3);"
                        "insert into blobs(kind, data) values('image/png', x'03');"
                        "insert into idmap values('offline-1-k', 'M1');"
                        "insert into ext_accounts values('ext:1', x'03');"
                        "insert into certs values('own', 'a@x', 1, x'04'), ('peer', 'b@x', 0, x'05');"
                        "insert into pgp_keys values('secret', 'a@x', 1, x'06'), ('public', 'b@x', 0, x'07');"
                        "insert into known_accounts values('k1', 'https://s', 'u', 9);"
                        "insert into settings values('active_account', 'abcd'), ('k', 'v');");
         }},
        // A file this version made, with rows in every table, among them rows that only the first open
        // after an upgrade drops.
        {"current file",
         [](const fs::path& folder) {
             ASSERT_TRUE(open_offline_store(folder, std::nullopt));
             sqlite_cli(folder / "offline.db",
                        "insert into cache values('abcd|a', x'00', 1, 1), ('abcd|b', x'0000', 2, 2), ('no-bar', x'00', 1, 3);"
                        "insert into outbox(path, body, summary, created, account, progress) values('/api/jmap', x'01', x'02', 3, 'abcd', x'08');"
                        "insert into blobs(kind, data) values('image/png', x'03');"
                        "insert into idmap values('offline-1-k', 'M1');"
                        "insert into ext_accounts values('ext:1', x'03', 'abcd');"
                        "insert into certs values('own', 'a@x', 1, x'04', 0), ('peer', 'b@x', 0, x'05', 0);"
                        "insert into peer_certs values('abcd', 'peer', 'b@x', 1, x'05');"
                        "insert into pgp_keys values('secret', 'a@x', 1, x'06'), ('public', 'b@x', 0, x'07');"
                        "insert into peer_pgp values('abcd', 'public', 'b@x', x'07');"
                        "insert into known_accounts values('abcd', 'https://s', 'u', 9, 0);"
                        "insert into settings values('active_account', 'abcd'), ('k', 'v');");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path original = dir / c.name / "original";
        fs::create_directories(original);
        c.make(original);
        ASSERT_FALSE(fs::exists(original / "offline.db-wal"));
        const FileContent before = file_content(original);
        auto copy_of_original = [&](const char* name) {
            const fs::path folder = dir / c.name / name;
            fs::remove_all(folder);
            fs::create_directories(folder);
            fs::copy_file(original / "offline.db", folder / "offline.db");
            return folder;
        };
        // What an open without faults makes of the file.
        const fs::path reference = copy_of_original("reference");
        ASSERT_TRUE(open_offline_store(reference, std::nullopt));
        const FileContent expected = file_content(reference);
        ASSERT_EQ(expected.journal, "wal\n");

        for (FaultPlan::Op op : kEveryOp) {
            for (int n = 1;; ++n) {
                SCOPED_TRACE("operation " + std::to_string(int(op)) + ", failing number " + std::to_string(n));
                const fs::path run = copy_of_original("run");
                auto opened = open_offline_store(run, std::nullopt, FaultPlan{op, n});
                bool fired = true;
                if (opened) {
                    auto db = (*opened)->connection.lock();
                    db->disarm_fault();
                    fired = db->fault_fired();
                }
                if (opened) {
                    EXPECT_EQ(active_account_key(**opened), "abcd");
                    opened->reset();
                    EXPECT_EQ(file_content(run).tables, expected.tables);
                } else {
                    EXPECT_TRUE(opened.error().is(ErrorKind::store)) << opened.error().text();
                    EXPECT_EQ(opened.error().code, "Speicher");
                    const FileContent after = file_content(run);
                    EXPECT_EQ(after.tables, before.tables) << "a failed open changed the file";
                    EXPECT_EQ(after.indexes, before.indexes);
                }
                // The next open finds every row, and makes what an earlier one left out.
                auto again = open_offline_store(run, std::nullopt);
                ASSERT_TRUE(again) << again.error().text();
                EXPECT_EQ(active_account_key(**again), "abcd");
                again->reset();
                EXPECT_EQ(file_content(run), expected);
                if (!fired) break;
                ASSERT_LT(n, 300) << "the open never ends";
            }
        }
    }
}

}  // namespace
