// Known accounts, the AccountKey and the removal of one account's data.
#include "api/account_state.h"
#include "api/events.h"
#include "api/recording_hooks.h"
#include "common/encoding.h"
#include "platform/clock.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

// Pins how an account key is derived from server and user name, and what remembering, activating,
// signing out and removing an account do to the rows that carry its key. Apart from the pure table
// of vectors, the tests run on the StoreTest fixture: cli plants rows in the database file, store
// functions run on store_, and cli reads the outcome from the same file. The planted rows depend
// on the column order of the tables, and are matched by account, owner or the prefix of the cache
// key.
TEST(AccountKey, PinnedVectors) {
    // Computed independently with Python: sha256(server.rstrip("/") + "\n" + user.strip(WS).lower()),
    // the first 16 hex digits, WS being the characters of Unicode White_Space.
    struct Case { const char* server; const char* user; const char* key; const char* normal; };
    const Case cases[] = {
        {"https://mail.example.org", "alice", "bc49183612f32642", "alice"},
        {"https://mail.example.org///", "  Alice\t", "bc49183612f32642", "alice"},
        {"HTTPS://MAIL.EXAMPLE.ORG", "alice", "c5498e24e5cd6922", "alice"},
        {"https://a.example/", "\u00a0\u3000\u00c4\u00d6\u00dc Stra\u00dfe\u2029", "fedbc08513620423", "\u00e4\u00f6\u00fc stra\u00dfe"},
        {"https://a.example", "\u0130STANBUL", "11cb123a5a3bf862", "i\u0307stanbul"},
        {"https://a.example", "\u039f\u0394\u039f\u03a3", "cebe556a18c89891", "\u03bf\u03b4\u03bf\u03c2"},
        {"https://a.example", "\u1680\u01c4\u205f", "cfc61d6bb3ca5c3f", "\u01c6"},
        {"https://a.example", "\u200bBob", "cc76495bf54a1d6f", "\u200bbob"},
        {"https://a.example", "\u1e9e", "2c80eb3966854755", "\u00df"},
        {"https://a.example", "\u03a3", "7d965411f9617911", "\u03c3"},
        {"https://x.example", "", "5613f5d61e53911d", ""},
        {"https://a.example", "\U0001d400BC\U00010400", "9bd8b08c76bb2d39", "\U0001d400bc\U00010428"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(account_key(c.server, c.user), c.key) << c.server << " " << c.user;
        EXPECT_EQ(normalize_account_user(c.user), c.normal) << c.user;
    }
}

TEST_F(StoreTest, RememberingAnAccountTwiceKeepsOneRow) {
    auto clock = std::make_shared<platform::TestClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
    store_->clock = clock;
    auto key = remember_known_account(*store_, "https://s.example//", " Bob ").value();
    EXPECT_EQ(key, account_key("https://s.example", "bob"));
    cli("update known_accounts set out=1;");
    clock->advance(std::chrono::seconds(5));
    EXPECT_EQ(remember_known_account(*store_, "https://s.example", "BOB").value(), key);
    // The row was updated in place: seen is the time of the second call (1000 + 5), the out flag
    // set above is back to 0, and server and user are stored in normalized form.
    EXPECT_EQ(cli("select account, server, user, seen, out from known_accounts;"), key + "|https://s.example|bob|1005|0");
}

TEST_F(StoreTest, KnownAccountListings) {
    cli("insert into known_accounts values('a1', 'https://s', 'old', 1, 1), ('a2', 'https://s', 'new', 3, 0),"
        " ('a3', 'https://t', 'mid', 2, 1);"
        "insert into outbox(path, body, summary, created, error, account) values"
        " ('/p', x'00', x'00', 1, null, 'a1'), ('/p', x'00', x'00', 1, 'failed', 'a1'), ('/p', x'00', x'00', 1, null, '');");
    EXPECT_EQ(signed_out_accounts(*store_), (std::set<std::string>{"a1", "a3"}));
    // Latest seen first (3, 2, 1), signed-out accounts included.
    EXPECT_EQ(known_account_logins(*store_),
              (std::vector<std::pair<std::string, std::string>>{{"https://s", "new"}, {"https://t", "mid"}, {"https://s", "old"}}));
    // A failed row counts like a waiting one, so a1 has 2, and rows without an owner are counted
    // under the empty key.
    EXPECT_EQ(outbox_counts_by_account(*store_), (std::map<std::string, std::int64_t>{{"a1", 2}, {"", 1}}));
    EXPECT_TRUE(delete_known_account(*store_, "https://s.example", "x"));  // no such row
    auto key = remember_known_account(*store_, "https://s.example", "x").value();
    EXPECT_TRUE(delete_known_account(*store_, "https://s.example/", " X"));
    EXPECT_EQ(cli("select count(*) from known_accounts where account='" + key + "';"), "0");
}

TEST_F(StoreTest, ActivatingTakesOverUnownedRows) {
    cli("insert into outbox(path, body, summary, created, account) values('/p', x'00', x'00', 1, ''), ('/p', x'00', x'00', 1, 'other');"
        "insert into ext_accounts values('ext:1', x'00', ''), ('ext:2', x'00', 'other');");
    State state(Policies{}, store_);
    // The empty key means no account: it is stored as the active one, but unowned rows keep their
    // empty owner.
    activate_account(state, "", 4);
    EXPECT_EQ(get_setting(*store_, "active_account"), "");
    EXPECT_EQ(cli("select account from outbox order by id; select owner from ext_accounts order by id;"), "\nother\n\nother");
    activate_account(state, "k1", 7);
    EXPECT_EQ(active_account_key(*store_), "k1");
    EXPECT_EQ(get_setting(*store_, "active_account"), "k1");
    EXPECT_EQ(cli("select account from outbox order by id; select owner from ext_accounts order by id;"), "k1\nother\nk1\nother");
    auto current = state.account.with([](CurrentAccount& c) { return c; });
    EXPECT_EQ(current.key, "k1");
    EXPECT_EQ(current.generation, 7u);
    // The next open starts with it.
    auto reopened = open_offline_store(dir_.path(), std::nullopt);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(active_account_key(**reopened), "k1");
}

namespace {

std::string sealed_hex(const std::string& plain) { return hex_encode(seal(to_bytes(plain))); }

}  // namespace

TEST_F(StoreTest, RemoveAccountDataDeletesOneAccount) {
    auto k = remember_known_account(*store_, "https://s.example", "a").value();
    auto other = remember_known_account(*store_, "https://s.example", "b").value();
    // Blobs 7 and 9 are named by sealed bodies of k, 8 by one of the other account, and 10 only by
    // a body of k that was never sealed. The 20-digit id fits no row number and must not stop the
    // release of 9 beside it. Two cache keys are near misses: k without a bar, and k with an x
    // before the bar.
    cli("insert into blobs(id, kind, data) values(7, 't', x'00'), (9, 't', x'00'), (8, 't', x'00'), (10, 't', x'00');"
        "insert into outbox(path, body, summary, created, account) values"
        " ('/p', x'" + sealed_hex(R"({"blobId":"offline-blob-7"})") + "', x'00', 1, '" + k + "'),"
        " ('/p', x'" + sealed_hex(R"(["offline-blob-9","offline-blob-99999999999999999999"])") + "', x'00', 1, '" + k + "'),"
        " ('/p', x'" + hex_encode(to_bytes("offline-blob-10 not sealed")) + "', x'00', 1, '" + k + "'),"
        " ('/p', x'" + sealed_hex("offline-blob-8") + "', x'00', 1, '" + other + "');"
        "insert into cache values('" + k + "|h1', x'00', 1, 1), ('" + k + "|ext-raw:x', x'00', 1, 1), ('" + other + "|h1', x'00', 1, 1),"
        " ('" + k + "', x'00', 1, 1), ('" + k + "x|h', x'00', 1, 1);"
        "insert into peer_certs values('" + k + "', 'f', 'e', 0, x'00'), ('" + other + "', 'f', 'e', 0, x'00');"
        "insert into peer_pgp values('" + k + "', 'f', 'e', x'00'), ('" + other + "', 'f', 'e', x'00');"
        "insert into ext_accounts values('ext:1', x'00', '" + k + "'), ('ext:2', x'00', '" + other + "');"
        "insert into certs values('own', 'a@x', 1, x'00', 0); insert into pgp_keys values('own', 'a@x', 1, x'00');"
        "insert into idmap values('offline-1-a', 'M1'); insert into settings values('s', 'v');");
    EXPECT_TRUE(remove_account_data(*store_, k));
    // 7 and 9 went with the bodies that name them. 10 stays because a body that does not open
    // yields no ids, although its outbox row is deleted all the same.
    EXPECT_EQ(cli("select id from blobs order by id;"), "8\n10");
    EXPECT_EQ(cli("select account from outbox;"), other);
    // Only keys that begin with k and a bar are gone. The expected order depends on the hashes:
    // the key of b sorts before that of a, which other user names could turn round.
    EXPECT_EQ(cli("select key from cache order by key;"), other + "|h1\n" + k + "\n" + k + "x|h");
    EXPECT_EQ(cli("select account from peer_certs; select account from peer_pgp; select id from ext_accounts;"),
              other + "\n" + other + "\next:2");
    EXPECT_EQ(cli("select account, out from known_accounts order by account = '" + k + "' desc;"), k + "|1\n" + other + "|0");
    EXPECT_EQ(cli("select count(*) from certs; select count(*) from pgp_keys; select value from settings where key='s';"), "1\n1\nv");
    EXPECT_EQ(cli("select count(*) from idmap;"), "1");  // the other account's row still waits

    // This takes the last queued row, and only with an empty outbox is the id map cleared. Blob 10
    // is left, since no body that opens ever named it.
    EXPECT_TRUE(remove_account_data(*store_, other));
    EXPECT_EQ(cli("select count(*) from outbox; select count(*) from idmap; select id from blobs;"), "0\n0\n10");
}

TEST_F(StoreTest, RemoveAccountDataWithTheEmptyKeyChangesNothing) {
    // The outbox, ext_accounts and cache rows would each match a search for the empty key: an
    // empty account, an empty owner, a key starting with the bar. Unowned data must survive, so
    // the empty key may not be used as a condition.
    cli("insert into outbox(path, body, summary, created, account) values('/p', x'00', x'00', 1, '');"
        "insert into ext_accounts values('ext:1', x'00', ''); insert into cache values('|x', x'00', 1, 1);"
        "insert into idmap values('q', 'r');");
    auto before = cli(".dump");
    EXPECT_TRUE(remove_account_data(*store_, ""));
    EXPECT_EQ(cli(".dump"), before);
}

TEST_F(StoreTest, IdMapStaysWhenTheOutboxCannotBeCounted) {
    // A count that fails must not be taken for zero, or the id map would be dropped while a queued
    // row may still need it.
    cli("insert into idmap values('offline-1-a', 'M1');"
        "insert into outbox(path, body, summary, created, account) values('/p', x'00', x'00', 1, 'other');"
        // Every read of the outbox now fails on its row, the count included.
        "alter table outbox rename to outbox_real;"
        "create view outbox as select * from outbox_real where json('kaputt') is not null;");
    // Checks the trap itself: if the view could be read, the expectations below would say nothing
    // about a failed count.
    EXPECT_NE(run_process({"sqlite3", db_path().string(), "select count(*) from outbox;"}).exit_code, 0);
    EXPECT_FALSE(remove_account_data(*store_, "k"));  // and nothing of it was done
    EXPECT_EQ(cli("select count(*) from idmap;"), "1");
}

TEST_F(StoreTest, ForgetServerDataTakesEveryAccountOfThatServerOnly) {
    auto a = remember_known_account(*store_, "https://s.example", "a").value();
    auto b = remember_known_account(*store_, "https://s.example/", "b").value();
    auto c = remember_known_account(*store_, "https://t.example", "a").value();
    // Same beginning, other path: the whole server string goes into the comparison, so this
    // account belongs to a different server and must stay signed in.
    auto d = remember_known_account(*store_, "https://s.example/x", "a").value();
    cli("insert into ext_accounts values('1', x'00', '" + a + "'), ('2', x'00', '" + b + "'), ('3', x'00', '" + c + "'),"
        " ('4', x'00', '" + d + "');");
    EXPECT_TRUE(forget_server_data(*store_, "https://s.example///"));
    EXPECT_EQ(cli("select id from ext_accounts order by id;"), "3\n4");
    EXPECT_EQ(signed_out_accounts(*store_), (std::set<std::string>{a, b}));
}

TEST_F(StoreTest, WipeForServerChange) {
    State state(Policies{}, store_);
    auto hooks = std::make_shared<test::RecordingHooks>();
    install_desktop_hooks(state, hooks);
    state.revoked = true;
    // device_keys begins like device_key but has neither that exact name nor a colon after it, so
    // it must survive the wipe, as must server.
    for (const char* k : {"device_key", "device_key:https://a/", "device_bound", "device_bound:https://a/", "server", "device_keys"})
        EXPECT_TRUE(set_setting(*store_, k, "1"));
    cli("insert into cache values('k|x', x'00', 1, 1);");
    EXPECT_TRUE(wipe_for_server_change(state));
    EXPECT_FALSE(state.revoked);
    EXPECT_EQ(hooks->browsing_data_cleared.load(), 1);
    EXPECT_EQ(cli("select key from settings order by key; select count(*) from cache;"), "device_keys\nserver\n0");
}
