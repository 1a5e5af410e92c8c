// The sign-out's road through the router: the local data goes only once the server answered or could not
// be reached, and a wipe that fails is never answered as done.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "store/accounts.h"

namespace vn::test {
namespace {

// The members with a closing underscore and the replaceable `server` function come from ApiTest. A
// test sets `server` to play the answer to a forwarded call and then sends its request through the
// router.
class SignOutRoadTest : public ApiTest {
protected:
    std::string anna() { return store::remember_known_account(*store_, kServer, "anna").value(); }
    bool signed_out(const std::string& key) { return store::signed_out_accounts(*store_).contains(key); }
};

TEST_F(SignOutRoadTest, AnUnreachableServerSignsOutLocally) {
    std::string key = anna();
    gate_->cookies.lock()->emplace("sid", "1");
    // A network error means that the server never answered. The sign-out still has to work
    // offline, so the local data goes and the answer is 200.
    server = [](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> { co_return fail_coded(ErrorKind::network, "connect", "refused"); };
    auto r = request("POST", "/api/logout");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), R"({"next":null,"ok":true})");
    EXPECT_TRUE(signed_out(key));
    EXPECT_TRUE(gate_->cookies.lock()->empty());
    EXPECT_TRUE(state_->show_start_after_sign_out.load());
}

TEST_F(SignOutRoadTest, ASignOutOvertakenBySessionChangeWipesNothing) {
    std::string key = anna();
    gate_->cookies.lock()->emplace("sid", "1");
    // This is an error too, but not one of the network: the session has already been replaced.
    // Wiping now would hit the new session, so the answer is 409 and everything stays.
    server = [](const ForwardCall&) -> asio::awaitable<Result<ApiResponse>> { co_return fail_coded(ErrorKind::conflict, "session_changed"); };
    auto r = request("POST", "/api/logout");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(body_of(r), R"({"error":"session_changed"})");
    EXPECT_FALSE(signed_out(key));
    EXPECT_FALSE(gate_->cookies.lock()->empty());
    EXPECT_FALSE(state_->show_start_after_sign_out.load());
}

TEST_F(SignOutRoadTest, AFailedWipeIsReportedWhateverTheServerSaid) {
    std::string key = anna();
    ASSERT_TRUE(store_->connection.lock()->run("drop table peer_pgp"));
    // The second round can reuse the same account because the first one, whose wipe failed, left
    // it untouched.
    for (int status : {200, 500}) {
        server = always(answer(std::uint16_t(status), "{}"));
        auto r = request("POST", "/api/logout");
        EXPECT_EQ(r.status, 500) << status;
        EXPECT_EQ(body_of(r), R"({"error":"wipe_failed"})") << status;
        EXPECT_FALSE(signed_out(key));
        EXPECT_FALSE(state_->show_start_after_sign_out.load());
    }
}

TEST_F(SignOutRoadTest, ARevokedBindingWhoseWipeFailsIsReportedNotShownAsDone) {
    std::string key = anna();
    gate_->cookies.lock()->emplace("sid", "1");
    ASSERT_TRUE(store_->connection.lock()->run("drop table peer_pgp"));
    // An ordinary request is enough to start the wipe if its answer says that the device was
    // revoked. The caller then gets the failed wipe, and not the server's 401.
    server = always(answer(401, R"({"error":"device_revoked"})"));
    auto r = request("GET", "/api/app/bootstrap");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r), R"({"error":"wipe_failed"})");
    EXPECT_FALSE(state_->revoked.load());
    EXPECT_FALSE(signed_out(key));
    // The cookie has to stay, so that a later request can meet the 401 again and repeat the wipe.
    EXPECT_FALSE(gate_->cookies.lock()->empty());
}

}  // namespace
}  // namespace vn::test
