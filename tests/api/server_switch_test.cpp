#include <gtest/gtest.h>


#include "api/account_state.h"
#include "api/device_binding.h"
#include "api/events.h"
#include "api/recording_hooks.h"
#include "api/server_switch.h"
#include "gate/device_key.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "store/accounts.h"
#include "store/settings.h"

namespace vn {
namespace {

struct ServerSwitchTest : ::testing::Test {
    gate::GatewayFixture fx;
    std::shared_ptr<store::OfflineStore> store = fx.open_store();
    State state{Policies{}, store};
    std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();

    void SetUp() override {
        ASSERT_TRUE(store);
        state.gate = fx.make_gate("https://a.example/");
        install_desktop_hooks(state, hooks);
    }
};

TEST_F(ServerSwitchTest, SwitchingAwayAndBackRestoresTheFirstServersCookies) {
    state.gate->cookies.lock()->emplace("sid", "a");
    activate_account(state, "alice@a.example", state.gate->generation.load());

    use_server(state, *Url::parse("https://b.example:8443/"));
    EXPECT_TRUE(state.gate->cookies.lock()->empty());
    EXPECT_EQ(store::get_setting(*store, "server"), "https://b.example:8443/");
    EXPECT_EQ(state.account.lock()->key, "") << "no active account until the next bootstrap names one";
    EXPECT_EQ(state.account.lock()->generation, state.gate->generation.load());
    auto saved = gate::read_saved_session(fx.session_file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->server, "https://b.example:8443/");
    EXPECT_EQ(saved->resting.at("https://a.example/"), (gate::CookieJar{{"sid", "a"}}));

    state.gate->cookies.lock()->emplace("sid", "b");
    use_server(state, *Url::parse("https://a.example/"));
    EXPECT_EQ(*state.gate->cookies.lock(), (gate::CookieJar{{"sid", "a"}}));
    // b's cookie was added after the first switch, so finding it here shows that leaving b parks
    // its jar as well, under an address that keeps the port.
    EXPECT_EQ(state.gate->dormant.lock()->at("https://b.example:8443/"), (gate::CookieJar{{"sid", "b"}}));

    std::lock_guard lock(hooks->titles_mutex);
    ASSERT_EQ(hooks->titles.size(), 2u);
    // The title shows host and port only where the port is not the scheme's default: 8443 appears,
    // a's implied 443 does not.
    EXPECT_EQ(hooks->titles[0], std::optional<std::string>("b.example:8443"));
    EXPECT_EQ(hooks->titles[1], std::optional<std::string>("a.example"));
    EXPECT_EQ(state.session_changes_in_flight.load(), 0u);
}

TEST_F(ServerSwitchTest, TheCurrentServerKeepsItsCookiesButLosesTheActiveAccount) {
    state.gate->cookies.lock()->emplace("sid", "a");
    auto generation = state.gate->generation.load();
    activate_account(state, "alice@a.example", generation);

    use_server(state, *Url::parse("https://a.example/"));
    EXPECT_EQ(*state.gate->cookies.lock(), (gate::CookieJar{{"sid", "a"}}));
    EXPECT_EQ(state.gate->generation.load(), generation);
    EXPECT_EQ(state.account.lock()->key, "");
    EXPECT_EQ(store::get_setting(*store, "server"), "https://a.example/");
}

TEST_F(ServerSwitchTest, TheNewServersKeyIsLoadedOnlyWhenThisDeviceIsBoundThere) {
    // The mark belongs to one address. b has it and c has none, which is the whole difference
    // between the two switches below.
    EXPECT_TRUE(store::set_setting(*store, "device_bound:https://b.example/", "1"));
    use_server(state, *Url::parse("https://b.example/"));
    auto key = gate::current_device_key(*state.gate);
    ASSERT_TRUE(key);
    EXPECT_EQ(gate::device_key_bytes(*key), gate::device_key_bytes(*load_or_create_device_key(state)));

    use_server(state, *Url::parse("https://c.example/"));
    EXPECT_FALSE(gate::current_device_key(*state.gate)) << "b's key must never sign for c";
}

TEST_F(ServerSwitchTest, OrdinaryRequestsAreHeldOffWhileItRuns) {
    std::atomic<std::uint64_t> seen{0};
    struct Probe : test::RecordingHooks {
        State* state = nullptr;
        std::atomic<std::uint64_t>* seen = nullptr;
        // use_server sets the titles while it runs, so this hook sees the counter in the middle of
        // a switch. If it were never called, seen would stay 0 and the check for 1 would fail.
        void set_all_window_titles(std::optional<std::string>) override { *seen = state->session_changes_in_flight.load(); }
    };
    auto probe = std::make_shared<Probe>();
    probe->state = &state;
    probe->seen = &seen;
    install_desktop_hooks(state, probe);
    use_server(state, *Url::parse("https://b.example/"));
    EXPECT_EQ(seen.load(), 1u);
    EXPECT_EQ(state.session_changes_in_flight.load(), 0u);
}

}  // namespace
}  // namespace vn
