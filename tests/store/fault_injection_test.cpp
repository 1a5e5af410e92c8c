// Store writes under injected faults: the connection fails its Nth prepare, step or commit, for every N
// the operation reaches, and each write either reports the failure having changed nothing or is whole.
#include "store/accounts.h"
#include "store/blobs.h"
#include "store/outbox.h"
#include "store/response_cache.h"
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
    const std::string key = remember_known_account(*store_, "https://s.example", "u");
    activate_store_account(*store_, key);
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
    under_every_fault(fill, [&] { return wipe_local_data(*store_) ? ok() : fail("wipe"); }, whole_or_nothing);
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

}  // namespace
