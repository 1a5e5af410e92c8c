// Certificate, key and private-account rows: what each operation stores, finds and removes, per
// server account where the rows belong to one.
#include <sqlite3.h>

#include "common/encoding.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/ext_accounts.h"
#include "store/response_cache.h"
#include "store/secure_rows.h"
#include "store_helpers.h"

using namespace vn;
using namespace vn::test;
using namespace vn::store;

namespace {

// Keeps the order of the input, so comparing against a Texts list checks the sequence of the
// results as well as their content.
std::vector<std::string> texts(const std::vector<Bytes>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(to_string(v));
    return out;
}

// The name, login, password, oauth and imap_security fields keep the defaults of Account. The
// stored JSON checked further down shows the empty texts as "" and imap_security as "tls".
Account account(std::string id, std::string email) {
    Account a;
    a.id = std::move(id);
    a.kind = "imap";
    a.email = std::move(email);
    a.imap_host = "imap.example";
    a.imap_port = 993;
    a.smtp_host = "smtp.example";
    a.smtp_port = 587;
    a.smtp_security = TransportSecurity::starttls;
    return a;
}

using Texts = std::vector<std::string>;

}  // namespace

TEST_F(StoreTest, PeerCertificatesPerAccountBesideOwnOnes) {
    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    EXPECT_TRUE(save_own_cert(*store_, "own", "Me@X.example", as_bytes("own-json")));
    EXPECT_TRUE(save_peer_cert(*store_, "k1", "own", "me@x.example", as_bytes("peer copy of own")));  // own: not stored
    // An empty account name counts as success too, yet leaves no row: the query below lists p1, p3
    // and p2 but not p0.
    EXPECT_TRUE(save_peer_cert(*store_, "", "p0", "a@x.example", as_bytes("no account")));
    EXPECT_TRUE(save_peer_cert(*store_, "k1", "p1", "A@x.example", as_bytes("der1")));
    EXPECT_TRUE(save_peer_cert(*store_, "k2", "p2", "a@x.example", as_bytes("der2 other account")));
    EXPECT_TRUE(save_peer_cert(*store_, "k1", "p3", std::nullopt, as_bytes("der3")));
    // The sqlite3 process reads the file on its own, so it sees committed rows. It joins columns
    // with "|"; the last column is 1 for p3, whose missing address is stored as null.
    EXPECT_EQ(cli("select account, fingerprint, email is null from peer_certs order by 1, 2;"), "k1|p1|0\nk1|p3|1\nk2|p2|0");

    EXPECT_EQ(texts(certs_for_address(*store_, "me@x.EXAMPLE")), Texts{"own-json"});
    // The address also belongs to p2, but that row is k2's and k1 is the active account, so just
    // der1 comes back.
    EXPECT_EQ(texts(certs_for_address(*store_, "a@X.example")), Texts{"der1"});
    EXPECT_TRUE(save_own_cert(*store_, "own2", "a@x.example", as_bytes("own2-json")));
    // Own certificates come before peer ones, although own2 was saved after p1.
    EXPECT_EQ(texts(certs_for_address(*store_, "a@x.example")), (Texts{"own2-json", "der1"}));
    // Only ASCII letters fold.
    EXPECT_TRUE(save_peer_cert(*store_, "k1", "p4", "ÄRGER@x.example", as_bytes("der4")));
    EXPECT_TRUE(certs_for_address(*store_, "ärger@x.example").empty());

    EXPECT_TRUE(confirmed_peer_certs(*store_, "k1").empty());
    EXPECT_TRUE(confirm_peer_cert(*store_, "k1", "p3"));
    EXPECT_TRUE(confirm_peer_cert(*store_, "k1", "p1"));
    // Confirming an unknown fingerprint succeeds without effect: true means that the write ran,
    // not that a row changed.
    EXPECT_TRUE(confirm_peer_cert(*store_, "k1", "missing"));
    // p3 was confirmed before p1 but is listed after it, so the order does not follow the
    // confirmations.
    EXPECT_EQ(texts(confirmed_peer_certs(*store_, "k1")), (Texts{"der1", "der3"}));
    // Stored again: new bytes and address, still confirmed.
    EXPECT_TRUE(save_peer_cert(*store_, "k1", "p1", "new@x.example", as_bytes("der1 new")));
    EXPECT_EQ(texts(confirmed_peer_certs(*store_, "k1")), (Texts{"der1 new", "der3"}));
    EXPECT_EQ(cli("select email from peer_certs where fingerprint='p1';"), "new@x.example");

    // An own certificate saved again keeps its confirmation; own_certs goes by fingerprint.
    cli("update certs set confirmed=1 where fingerprint='own';");
    // The save passes no address, which clears the stored one: the query gives 1 for the kept
    // confirmation and 1 for the null email.
    EXPECT_TRUE(save_own_cert(*store_, "own", std::nullopt, as_bytes("own-json 2")));
    EXPECT_EQ(cli("select confirmed, email is null from certs where fingerprint='own';"), "1|1");
    EXPECT_EQ(texts(own_certs(*store_)), (Texts{"own-json 2", "own2-json"}));
    cli("update certs set sealed=x'00' where fingerprint='own2';");
    // A single zero byte is shorter than the 28 bytes that sealing adds, so own2 cannot be opened.
    // It is skipped and the remaining certificates are still returned.
    EXPECT_EQ(texts(own_certs(*store_)), Texts{"own-json 2"});

    EXPECT_TRUE(save_peer_cert(*store_, "k2", "p1", std::nullopt, as_bytes("p1 for k2")));
    // The call takes no account: p1 is stored for both k1 and k2 at this point, and one delete
    // removes both rows.
    EXPECT_TRUE(delete_cert(*store_, "p1"));
    EXPECT_EQ(cli("select count(*) from peer_certs where fingerprint='p1';"), "0");
    EXPECT_TRUE(delete_cert(*store_, "own"));
    EXPECT_EQ(cli("select fingerprint from certs;"), "own2");
}

TEST_F(StoreTest, OpenPgpKeysOwnAndPerAccount) {
    // A public key needs an active account to belong to. Without one the call returns true and
    // stores nothing, while the secret key below is kept with no account active.
    EXPECT_TRUE(save_pgp_key(*store_, "pub0", "a@x", false, as_bytes("public without account")));
    EXPECT_EQ(cli("select count(*) from peer_pgp;"), "0");
    EXPECT_TRUE(save_pgp_key(*store_, "sec", "me@x", true, as_bytes("secret 1")));
    EXPECT_TRUE(save_pgp_key(*store_, "sec", "me@x", true, as_bytes("secret 2")));
    EXPECT_EQ(texts(pgp_keys_for_account(*store_)), Texts{"secret 2"});

    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    EXPECT_TRUE(save_pgp_key(*store_, "sec", "me@x", false, as_bytes("public half of own")));  // own: not stored
    EXPECT_TRUE(save_pgp_key(*store_, "pub1", std::nullopt, false, as_bytes("public 1")));
    EXPECT_TRUE(activate_store_account(*store_, "k2"));
    // The same fingerprint is held once per account, so this save leaves k1's "public 1" as it
    // was, which the switch back to k1 shows.
    EXPECT_TRUE(save_pgp_key(*store_, "pub1", "b@x", false, as_bytes("public 1 for k2")));
    EXPECT_EQ(texts(pgp_keys_for_account(*store_)), (Texts{"secret 2", "public 1 for k2"}));
    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    EXPECT_EQ(texts(pgp_keys_for_account(*store_)), (Texts{"secret 2", "public 1"}));
    // Both accounts hold pub1 and k1 is active. The zero count at the end shows that k2's copy
    // goes as well.
    EXPECT_TRUE(delete_pgp_key(*store_, "pub1"));
    EXPECT_TRUE(delete_pgp_key(*store_, "sec"));
    EXPECT_EQ(cli("select count(*) from pgp_keys; select count(*) from peer_pgp;"), "0\n0");
}

TEST_F(StoreTest, PrivateAccountsBelongToTheirServerAccount) {
    // Unlike peer certificates and public keys, a private account without an active server account
    // is refused with an error.
    EXPECT_EQ(save_ext_account(*store_, account("ext:1", "a@x")).error().code, "no_active_account");
    EXPECT_EQ(cli("select count(*) from ext_accounts;"), "0");

    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    auto b = account("ext:2", "b@x");
    b.oauth = Tokens{"acc", "ref", 1700000000};
    ASSERT_TRUE(save_ext_account(*store_, b));
    ASSERT_TRUE(save_ext_account(*store_, account("ext:10", "c@x")));
    ASSERT_TRUE(save_ext_account(*store_, account("ext:1", "a@x")));
    // The stored form, opened from the row.
    {
        // The block releases the connection before the next store calls. The statement is declared
        // after the lock, so it is destroyed first.
        auto db = store_->connection.lock();
        auto stmt = db->prepare("select sealed, owner from ext_accounts where id='ext:2'");
        ASSERT_TRUE(stmt && stmt->step() == Step::row);
        // The comparison is exact, so the order of the fields and the empty texts are part of the
        // stored format.
        EXPECT_EQ(to_string(*unseal(*stmt->blob(0))),
                  R"({"id":"ext:2","kind":"imap","email":"b@x","name":"","login":"","password":"","oauth":{"access":"acc","refresh":"ref","expires":1700000000},"imap_host":"imap.example","imap_port":993,"imap_security":"tls","smtp_host":"smtp.example","smtp_port":587,"smtp_security":"starttls"})");
        EXPECT_EQ(stmt->text(1), "k1");
    }
    std::vector<std::string> ids;
    for (const auto& a : load_ext_accounts(*store_)) ids.push_back(a.id);
    // Ids sort as text, not by number or by time of saving: "ext:10" precedes "ext:2" because "1"
    // is less than "2" in the fifth character.
    EXPECT_EQ(ids, (Texts{"ext:1", "ext:10", "ext:2"}));
    EXPECT_EQ(load_ext_accounts(*store_)[2], b);

    // Saved again by its owner: new content. By another server account: refused, the row untouched.
    b.email = "b2@x";
    ASSERT_TRUE(save_ext_account(*store_, b));
    EXPECT_TRUE(activate_store_account(*store_, "k2"));
    EXPECT_TRUE(load_ext_accounts(*store_).empty());
    auto stolen = account("ext:2", "thief@x");
    EXPECT_EQ(save_ext_account(*store_, stolen).error().code, "owned_elsewhere");
    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    EXPECT_EQ(load_ext_accounts(*store_)[2].email, "b2@x");

    // Rows that do not open or parse are left out.
    cli("update ext_accounts set sealed=x'00' where id='ext:1';"
        "update ext_accounts set sealed=x'" + hex_encode(seal(as_bytes(R"({"id":"ext:10"})"))) + "' where id='ext:10';");
    // ext:1 is too short to unseal. ext:10 unseals, but its JSON holds nothing except the id and
    // does not parse as an account. That leaves ext:2.
    ASSERT_EQ(load_ext_accounts(*store_).size(), 1u);
}

TEST_F(StoreTest, DeletingAPrivateAccountRemovesItsRawMessagesByLiteralPrefix) {
    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    ASSERT_TRUE(save_ext_account(*store_, account("ext:1", "a@x")));
    ASSERT_TRUE(save_ext_account(*store_, account("ext:_", "a@x")));
    for (const char* key : {"k1|ext-raw:ext:1:m1", "k1|ext-raw:ext:1:m2", "k1|ext-raw:ext:10:m1", "k1|ext-raw:ext:_:m1",
                            "k2|ext-raw:ext:1:m1", "k1|ext-raw:ext:1", "k1|other"})
        cli(std::string("insert into cache values('") + key + "', x'00', 1, 1);");
    // The match covers the active account, the id and the colon after it. Of seven keys, m1 and m2
    // of k1's ext:1 go; ext:10:m1, the bare ext:1 and k2's copy stay.
    EXPECT_TRUE(delete_ext_account(*store_, "ext:1"));
    EXPECT_EQ(cli("select id from ext_accounts;"), "ext:_");
    EXPECT_EQ(cli("select key from cache order by key;"),
              "k1|ext-raw:ext:1\nk1|ext-raw:ext:10:m1\nk1|ext-raw:ext:_:m1\nk1|other\nk2|ext-raw:ext:1:m1");
    // "_" and "%" match only themselves.
    EXPECT_TRUE(delete_ext_account(*store_, "ext:%"));
    EXPECT_TRUE(delete_ext_account(*store_, "ext:_"));
    // Deleting "ext:%" succeeded without matching an account. Taken as a LIKE pattern it would
    // have swept away ext:10:m1, which is still here.
    EXPECT_EQ(cli("select count(*) from ext_accounts; select key from cache order by key;"),
              "0\nk1|ext-raw:ext:1\nk1|ext-raw:ext:10:m1\nk1|other\nk2|ext-raw:ext:1:m1");
    // Another owner's account stays, but this owner's raw messages of that id go.
    EXPECT_TRUE(activate_store_account(*store_, "k2"));
    ASSERT_TRUE(save_ext_account(*store_, account("ext:9", "z@x")));
    cli("insert into cache values('k1|ext-raw:ext:9:m', x'00', 1, 1);");
    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    // Returns true even though the account row is k2's and stays; the raw message under k1's
    // prefix is what gets removed.
    EXPECT_TRUE(delete_ext_account(*store_, "ext:9"));
    EXPECT_EQ(cli("select id from ext_accounts; select count(*) from cache where key like '%ext:9%';"), "ext:9\n0");
}

TEST_F(StoreTest, RowWritesOnALockedOrReadOnlyDatabaseChangeNothing) {
    EXPECT_TRUE(activate_store_account(*store_, "k1"));
    ASSERT_TRUE(save_ext_account(*store_, account("ext:1", "a@x")));
    EXPECT_TRUE(save_own_cert(*store_, "own", "a@x", as_bytes("own")));
    // Run once per kind of failure. The deletes of "own" and "ext:1" name existing rows, so the
    // unchanged counts afterwards show that nothing was removed.
    auto writes = [&] {
        EXPECT_EQ(save_ext_account(*store_, account("ext:2", "b@x")).error().code, "Speicher");
        EXPECT_FALSE(save_own_cert(*store_, "own2", "a@x", as_bytes("own2")));
        EXPECT_FALSE(save_peer_cert(*store_, "k1", "p", "a@x", as_bytes("p")));
        EXPECT_FALSE(confirm_peer_cert(*store_, "k1", "p"));
        EXPECT_FALSE(save_pgp_key(*store_, "sec", "a@x", true, as_bytes("s")));
        EXPECT_FALSE(save_pgp_key(*store_, "pub", "a@x", false, as_bytes("p")));
        EXPECT_FALSE(delete_cert(*store_, "own"));
        EXPECT_FALSE(delete_pgp_key(*store_, "sec"));
        EXPECT_FALSE(delete_ext_account(*store_, "ext:1"));
    };
    const char* everything =
        "select count(*) from ext_accounts; select count(*) from certs; select count(*) from peer_certs;"
        "select count(*) from pgp_keys; select count(*) from peer_pgp;";
    {
        auto db = store_->connection.lock();
        // Limits the wait for a lock to 20 milliseconds per attempt, so the nine refused writes
        // fail quickly.
        sqlite3_busy_timeout(db->handle(), 20);
    }
    auto other = Database::open(db_path());
    ASSERT_TRUE(other);
    // "begin immediate" takes the write lock at once and holds it until the rollback; the update
    // itself changes no value.
    ASSERT_TRUE(other->exec("begin immediate; update settings set value=value;"));
    writes();
    ASSERT_TRUE(other->exec("rollback;"));
    EXPECT_EQ(cli(everything), "1\n1\n0\n0\n0");
    {
        auto db = store_->connection.lock();
        // query_only applies to this one connection, so the store can still read but not write,
        // and the command line is unaffected.
        ASSERT_TRUE(db->exec("pragma query_only=1;"));
    }
    writes();
    EXPECT_EQ(cli(everything), "1\n1\n0\n0\n0");
    EXPECT_EQ(load_ext_accounts(*store_).size(), 1u);
}
