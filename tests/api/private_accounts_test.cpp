// The private accounts as the local API sees them: the account list gains the active owner's accounts,
// and the cached sessions of accounts that are gone are dropped.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "bridge/private_accounts.h"
#include "store/accounts.h"
#include "store/ext_accounts.h"

namespace vn::test {
namespace {

struct CountedSession : bridge::PrivateSession {
    explicit CountedSession(std::shared_ptr<int> alive) : alive(std::move(alive)) { ++*this->alive; }
    ~CountedSession() override { --*alive; }
    std::shared_ptr<int> alive;
};

Account private_account(std::string id, std::string email) {
    Account a;
    a.id = std::move(id);
    a.kind = "imap";
    a.email = std::move(email);
    return a;
}

class PrivateAccountsTest : public ApiTest {};

TEST_F(PrivateAccountsTest, AccountListNamesTheActiveOwnersAccounts) {
    EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    ASSERT_TRUE(store::save_ext_account(*store_, private_account("ext:2", "b@x.example")));
    ASSERT_TRUE(store::save_ext_account(*store_, private_account("ext:1", "a@x.example")));
    EXPECT_TRUE(store::activate_store_account(*store_, "k2"));
    ASSERT_TRUE(store::save_ext_account(*store_, private_account("ext:3", "c@x.example")));
    EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    server = always(answer(200, R"({"accounts":[{"id":"u1"}]})"));
    EXPECT_EQ(body_of(request("GET", "/api/accounts")),
              R"({"accounts":[{"id":"u1"},{"external":true,"id":"ext:1","name":"a@x.example"},{"external":true,"id":"ext:2","name":"b@x.example"}]})");
}

TEST_F(PrivateAccountsTest, PruningDropsSessionsOfAccountsThatAreGone) {
    EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    ASSERT_TRUE(store::save_ext_account(*store_, private_account("ext:1", "a@x.example")));
    auto alive = std::make_shared<int>(0);
    state_->private_sessions.with([&](auto& sessions) {
        for (const char* id : {"ext:1", "ext:2", "ext:3"}) sessions[id] = std::make_shared<CountedSession>(alive);
    });
    block_on(rt_, bridge::prune_private_sessions(state_));
    EXPECT_EQ(*alive, 1);
    EXPECT_EQ(state_->private_sessions.with([](auto& sessions) { return sessions.count("ext:1"); }), 1u);
    // A sign-out that the server confirms prunes too; with another owner active, nothing of k1 stays.
    EXPECT_TRUE(store::activate_store_account(*store_, "k2"));
    server = always(answer(200, R"({"next":"b@x.example"})"));
    request("POST", "/api/logout");
    EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace vn::test
