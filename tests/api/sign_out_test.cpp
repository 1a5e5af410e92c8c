// What happens on the device when a session ends: the fall-back to another held session, the local
// sign-out without one, and a device binding the server revoked.
#include <gtest/gtest.h>

#include "api/device_binding.h"
#include "api/events.h"
#include "api/recording_hooks.h"
#include "api/sign_out.h"
#include "common/runtime.h"
#include "gate/device_binding.h"
#include "gate/device_key.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/sealed_settings.h"
#include "store/settings.h"

namespace vn {
namespace {

// a has a port of its own so that the tests can see whether it survives in the host that is
// reported after a revocation.
constexpr const char* kA = "https://a.example:8443/";
constexpr const char* kB = "https://b.example/";
constexpr const char* kC = "https://c.example/";

struct SignOutTest : ::testing::Test {
    gate::GatewayFixture fx;
    std::shared_ptr<store::OfflineStore> store = fx.open_store();
    std::shared_ptr<State> state;
    std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();
    Runtime rt{1, 1};

    void SetUp() override { make_state({}); }

    // Builds a fresh State and gateway on the same store. A test can call it a second time to go
    // on with other policies while the stored accounts and keys remain.
    void make_state(Policies policies) {
        ASSERT_TRUE(store);
        state = std::make_shared<State>(std::move(policies), store);
        state->gate = fx.make_gate(kA);
        install_desktop_hooks(*state, hooks);
        state->gate->cookies.lock()->emplace("sid", "a");
    }

    void rest(const char* server, const char* cookie) {
        state->gate->dormant.lock()->insert_or_assign(server, gate::CookieJar{{"sid", cookie}});
    }
    // A known account, last seen at `seen` (Unix seconds).
    std::string known(const char* server, const char* user, int seen) {
        std::string key = store::remember_known_account(*store, server, user).value();
        // The fall-back ranks accounts by when they were last seen, so the time is set by hand.
        // Accounts remembered within the same second could not be told apart.
        EXPECT_TRUE(store->connection.lock()->run("update known_accounts set seen=" + std::to_string(seen) +
                                                  " where account='" + key + "'"));
        return key;
    }
    bool signed_out(const std::string& key) { return store::signed_out_accounts(*store).contains(key); }
    std::string current() { return gate::current_server_text(*state->gate); }
    std::string sign_out() { return to_string(block_on(rt, finish_sign_out(state)).body); }
    void bind(const char* server) {
        // Plain text and not a sealed key: enough for tests that only ask whether the row is still
        // there. A test that needs the key loaded writes a real one over it.
        EXPECT_TRUE(store::set_setting(*store, std::string("device_key:") + server, "schluessel"));
        EXPECT_TRUE(store::set_setting(*store, std::string("device_bound:") + server, "1"));
    }
};

TEST_F(SignOutTest, FallsBackToTheMostRecentSignedInAccountOfAnotherHeldServer) {
    rest(kB, "b");
    rest(kC, "c");
    std::string mine = known(kA, "anna", 400);
    known(kB, "bert", 100);
    known(kB, "berta", 200);
    std::string carl = known(kC, "carl", 300);
    // By time the order is anna 400, carl 300, berta 200, bert 100. anna is the one leaving and
    // carl drops out here, so berta is next.
    EXPECT_TRUE(store::remove_account_data(*store, carl));  // signed out: passed over

    EXPECT_EQ(sign_out(), R"({"next":"berta","ok":true})");
    EXPECT_EQ(current(), kB);
    EXPECT_EQ(*state->gate->cookies.lock(), (gate::CookieJar{{"sid", "b"}}));
    EXPECT_FALSE(state->gate->dormant.lock()->contains(kA)) << "the signed-out session is not kept";
    EXPECT_TRUE(signed_out(mine));
    EXPECT_EQ(state->session_changes_in_flight.load(), 0u);
    EXPECT_FALSE(state->show_start_after_sign_out.load());
}

TEST_F(SignOutTest, WithoutAFittingAccountTheFirstOtherServerIsTakenWithNoUser) {
    // c is put to rest first and b is still chosen, so the order of the addresses decides and not
    // the order in which they were added.
    rest(kC, "c");
    rest(kB, "b");
    known(kA, "anna", 100);
    // An empty name says that another session goes on but its user is not known. A null, as in the
    // next test, says that no session is left.
    EXPECT_EQ(sign_out(), R"({"next":"","ok":true})");
    EXPECT_EQ(current(), kB);
}

TEST_F(SignOutTest, TheOnlySessionWipesTheDataKeepsTheBindingAndShowsTheWayBack) {
    std::string mine = known(kA, "anna", 100);
    bind(kA);
    auto bound_key = gate::generate_device_key();
    // Replaces the placeholder text from bind with a real sealed key, which the gateway can load
    // and the test can compare byte for byte.
    ASSERT_TRUE(store::write_sealed_setting(*store, std::string("device_key:") + kA, gate::device_key_bytes(*bound_key)));

    EXPECT_EQ(sign_out(), R"({"next":null,"ok":true})");
    EXPECT_TRUE(state->gate->cookies.lock()->empty());
    EXPECT_TRUE(signed_out(mine));
    EXPECT_EQ(hooks->browsing_data_cleared.load(), 1);
    EXPECT_TRUE(state->show_start_after_sign_out.load());
    EXPECT_FALSE(state->show_mail_after_sign_out.load());
    auto key = gate::current_device_key(*state->gate);
    ASSERT_TRUE(key) << "the binding outlives the sign-out";
    EXPECT_EQ(gate::device_key_bytes(*key), gate::device_key_bytes(*bound_key));

    make_state([] {
        Policies p;
        // With the server fixed by policy there is no other one to choose, so after the sign-out
        // the way leads to the mail page and not to the start page.
        p.server_url = kA;
        return p;
    }());
    EXPECT_EQ(sign_out(), R"({"next":null,"ok":true})");
    EXPECT_FALSE(state->show_start_after_sign_out.load());
    EXPECT_TRUE(state->show_mail_after_sign_out.load());
}

TEST_F(SignOutTest, AWipeThatFailsIsReportedNotAnsweredAsDone) {
    std::string mine = known(kA, "anna", 100);
    // The wipe needs this table, so it fails here and the sign-out has to report that instead of
    // success.
    ASSERT_TRUE(store->connection.lock()->run("drop table peer_pgp"));
    auto r = block_on(rt, finish_sign_out(state));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(to_string(r.body), R"({"error":"wipe_failed"})");
    EXPECT_FALSE(signed_out(mine)) << "nothing of the wipe was committed";
    EXPECT_FALSE(state->show_start_after_sign_out.load());
}

TEST_F(SignOutTest, ARevocationWithAnotherSessionRecordsTheHostAndGoesOnThere) {
    rest(kB, "b");
    std::string mine = known(kA, "anna", 200);
    std::string other = known(kB, "bert", 100);
    bind(kA);
    bind(kB);
    auto generation = state->gate->generation.load();

    // The caller passes the generation under which its request was sent. One that does not match
    // the gateway's belongs to another session, and its 401 must not end this one.
    block_on(rt, mark_device_revoked(state, generation + 1));
    EXPECT_FALSE(state->revoked.load()) << "a 401 of an earlier session changes nothing";
    EXPECT_EQ(current(), kA);

    block_on(rt, mark_device_revoked(state, generation));
    EXPECT_TRUE(state->revoked.load());
    EXPECT_EQ(current(), kB);
    // Only the binding that was revoked is deleted. b's mark stays, since that server has revoked
    // nothing and its session goes on.
    EXPECT_FALSE(store::get_setting(*store, std::string("device_key:") + kA));
    EXPECT_FALSE(store::get_setting(*store, std::string("device_bound:") + kA));
    EXPECT_TRUE(store::get_setting(*store, std::string("device_bound:") + kB));
    EXPECT_TRUE(signed_out(mine));
    EXPECT_FALSE(signed_out(other));
    auto r = device_revoked_response(*state);
    EXPECT_EQ(r.status, 401);
    // The host is that of the server that revoked the device, although b is current by now. It has
    // to be recorded before the switch, or b would be named.
    EXPECT_EQ(to_string(r.body), R"({"error":"device_revoked","host":"a.example:8443"})");
}

TEST_F(SignOutTest, ARevocationOfTheOnlySessionWipesEverything) {
    std::string mine = known(kA, "anna", 200);
    bind(kA);
    block_on(rt, mark_device_revoked(state, state->gate->generation.load()));
    EXPECT_TRUE(state->revoked.load());
    EXPECT_TRUE(state->gate->cookies.lock()->empty());
    // A plain sign-out keeps the key for the next sign-in. After a revocation the server no longer
    // accepts it, so it goes with the rest.
    EXPECT_FALSE(gate::current_device_key(*state->gate));
    EXPECT_TRUE(signed_out(mine));
    EXPECT_EQ(hooks->browsing_data_cleared.load(), 1);
    // No host is named when no other session is left to go on with.
    EXPECT_EQ(to_string(device_revoked_response(*state).body), R"({"error":"device_revoked","host":null})");
}

TEST_F(SignOutTest, ARevocationWhoseWipeFailsRecordsNothingAndKeepsTheSession) {
    std::string mine = known(kA, "anna", 200);
    bind(kA);
    // Makes the wipe fail. The revocation may be recorded only after a successful wipe, because a
    // set flag would pass for finished work.
    ASSERT_TRUE(store->connection.lock()->run("drop table peer_pgp"));
    EXPECT_FALSE(block_on(rt, mark_device_revoked(state, state->gate->generation.load())));
    EXPECT_FALSE(state->revoked.load()) << "the next 401 tries again";
    EXPECT_EQ(*state->gate->cookies.lock(), (gate::CookieJar{{"sid", "a"}}));
    EXPECT_EQ(store::get_setting(*store, std::string("device_bound:") + kA), "1");
    EXPECT_FALSE(signed_out(mine));
    EXPECT_EQ(hooks->browsing_data_cleared.load(), 0);
}

TEST_F(SignOutTest, ARevocationInARunWithoutTheLastingVaultKeyDeletesNothingLasting) {
    std::string mine = known(kA, "anna", 200);
    bind(kA);
    // From here on the run has only a temporary vault key, so what it cannot read may still be
    // readable in a later run. The session ends, but the stored rows have to stay.
    fx.use_ephemeral_vault();
    block_on(rt, mark_device_revoked(state, state->gate->generation.load()));
    EXPECT_TRUE(state->revoked.load()) << "the interface is still told";
    EXPECT_TRUE(state->gate->cookies.lock()->empty());
    EXPECT_EQ(store::get_setting(*store, std::string("device_key:") + kA), "schluessel");
    EXPECT_EQ(store::get_setting(*store, std::string("device_bound:") + kA), "1");
    EXPECT_FALSE(signed_out(mine)) << "the data sealed under the lasting key stays";
}

}  // namespace
}  // namespace vn
