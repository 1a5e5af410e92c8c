/*
 * Checks that load_bound_device_key gives the gate a key only once the settings store holds
 * "device_bound:" plus the current server's address. The test walks one State through three
 * stages: unbound, bound, and switched to another server.
 */
#include <gtest/gtest.h>

#include "api/device_binding.h"
#include "gate/device_key.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "store/settings.h"

namespace vn {
namespace {

TEST(StateDeviceKey, LoadedOnlyWhenBoundAndOnlyForItsSession) {
    gate::GatewayFixture fx;
    auto store = fx.open_store();
    ASSERT_TRUE(store);
    State state(Policies{}, store);
    state.gate = fx.make_gate("https://a.example/");

    load_bound_device_key(state);
    EXPECT_FALSE(gate::current_device_key(*state.gate)) << "not bound: no key";
    EXPECT_FALSE(is_device_bound(state));

    EXPECT_TRUE(store::set_setting(*store, "device_bound:https://a.example/", "1"));
    EXPECT_TRUE(is_device_bound(state));
    load_bound_device_key(state);
    auto key = gate::current_device_key(*state.gate);
    ASSERT_TRUE(key);
    EXPECT_EQ(gate::device_key_bytes(*key), gate::device_key_bytes(*load_or_create_device_key(state)));

    // Another server is not bound by the first one's mark.
    gate::switch_current_server(*state.gate, *Url::parse("https://b.example/"));
    EXPECT_FALSE(is_device_bound(state));
    load_bound_device_key(state);
    // The gate object still held a.example's key before the switch, so an empty result shows that
    // the key did not carry over to b.example.
    EXPECT_FALSE(gate::current_device_key(*state.gate));
}

}  // namespace
}  // namespace vn
