#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "gate/device_binding.h"
#include "gate/device_key.h"
#include "gate/forward.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "store/sealed_settings.h"
#include "store/settings.h"

using namespace std::chrono_literals;

namespace vn::gate {
namespace {

using test::FakeReply;
using test::FakeVarneloServer;

class BindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_TRUE(b.ok()) << b.error();
        trust_fake_servers(a);
        store = fx.open_store();
        ASSERT_TRUE(store);
        gate = fx.make_gate(a.url() + "/");
    }

    Result<ApiResponse> forward(std::string method, std::string path) {
        return block_on(rt, forward_to_server(gate, std::nullopt, std::move(method), std::move(path), {}, {}, false));
    }
    std::string a_text() const { return a.url() + "/"; }

    GatewayFixture fx;
    FakeVarneloServer a;
    FakeVarneloServer b;
    Runtime rt{2, 2};
    std::shared_ptr<store::OfflineStore> store;
    std::shared_ptr<Gate> gate;
};

TEST_F(BindingTest, BindsAndThenEveryRequestCarriesAProofThatPassesTheCheck) {
    a.set_clock_skew(3600);  // the server's clock runs an hour ahead: proofs must follow it
    a.reply("POST", "/api/app/session", FakeReply(200, "{}"));
    a.reply("GET", "/api/jmap", FakeReply(200, "{}"));
    a.reply("POST", "/api/jmap", FakeReply(200, "{}"));
    bind_device_blocking(gate, store, [] { return std::string("Schreibtisch"); });

    EXPECT_EQ(store::get_setting(*store, "device_bound:" + a_text()), "1");
    ASSERT_TRUE(current_device_key(*gate));
    EXPECT_TRUE(gate->clock_synced);
    EXPECT_NEAR(static_cast<double>(gate->clock_offset.load()), 3600.0, 2.0);
    ASSERT_EQ(a.requests_to("/").size(), 1u) << "one clock request";
    EXPECT_EQ(a.requests_to("/")[0].method, "HEAD");

    auto binding = a.requests_to("/api/app/session");
    ASSERT_EQ(binding.size(), 1u);
    EXPECT_EQ(binding[0].body, R"({"name":"Schreibtisch","platform":"windows"})");
    EXPECT_EQ(binding[0].header("content-type"), "application/json");
    ASSERT_TRUE(binding[0].dpop) << "the binding request itself carries a proof";

    ASSERT_TRUE(forward("GET", "/api/jmap?x=1#frag"));
    ASSERT_TRUE(forward("POST", "/api/jmap"));
    std::set<std::string> jtis;
    std::set<std::string> thumbprints;
    for (const auto& r : a.requests()) {
        if (r.method == "HEAD") continue;
        ASSERT_TRUE(r.dpop) << r.target;
        EXPECT_TRUE(r.dpop->valid) << r.dpop->error;
        EXPECT_EQ(r.dpop->htm, r.method);
        EXPECT_EQ(r.dpop->htu, a.url() + r.path) << "no query or fragment";
        jtis.insert(r.dpop->jti);
        thumbprints.insert(r.dpop->jkt);
    }
    EXPECT_EQ(jtis.size(), 3u);
    EXPECT_EQ(thumbprints.size(), 1u);

    // The stored key is the one in use, and it comes back at the next load.
    auto again = load_or_create_device_key(*gate, *store);
    EXPECT_EQ(device_key_bytes(*again), device_key_bytes(*current_device_key(*gate)));
}

TEST_F(BindingTest, OnlyA200AnswerBinds) {
    for (int status : {201, 401, 503}) {
        a.reply("POST", "/api/app/session", FakeReply(status, "{}"));
        bind_device_blocking(gate, store);
        EXPECT_FALSE(is_device_bound(*gate, *store)) << status;
    }
    a.stop();
    bind_device_blocking(gate, store);
    EXPECT_FALSE(is_device_bound(*gate, *store));
}

TEST_F(BindingTest, KeysPerServerAndBoundKeysOfOtherServers) {
    auto ka = load_or_create_device_key(*gate, *store);
    ASSERT_TRUE(switch_current_server(*gate, *Url::parse(b.url() + "/")));
    auto kb = load_or_create_device_key(*gate, *store);
    EXPECT_NE(device_key_bytes(*ka), device_key_bytes(*kb));
    EXPECT_TRUE(store::get_setting(*store, "device_key:" + a_text()));
    EXPECT_TRUE(store::get_setting(*store, "device_key:" + b.url() + "/"));
    EXPECT_FALSE(bound_device_key(*store, a_text()));
    EXPECT_TRUE(store::set_setting(*store, "device_bound:" + a_text(), "yes"));
    auto bound = bound_device_key(*store, a_text());
    ASSERT_TRUE(bound);
    EXPECT_EQ(device_key_bytes(*bound), device_key_bytes(*ka));
    // An unreadable stored key is replaced.
    EXPECT_TRUE(store::set_setting(*store, "device_key:" + a_text(), "not base64!"));
    EXPECT_FALSE(bound_device_key(*store, a_text()));
}

TEST_F(BindingTest, DeviceNameAndBody) {
    auto env = [](std::optional<std::string> computer, std::optional<std::string> host) {
        return [=](const char* name) -> std::optional<std::string> {
            return std::string(name) == "COMPUTERNAME" ? computer : host;
        };
    };
    EXPECT_EQ(device_name(env(std::nullopt, std::nullopt)), "");
    EXPECT_EQ(device_name(env(std::nullopt, "host")), "host");
    EXPECT_EQ(device_name(env("pc", "host")), "pc");
    EXPECT_EQ(device_name(env(std::string(100, 'x'), std::nullopt)), std::string(80, 'x'));
    std::string umlauts;
    for (int i = 0; i < 100; ++i) umlauts += "\xc3\xa4";  // "ä", two bytes each
    EXPECT_EQ(device_name(env(umlauts, std::nullopt)), umlauts.substr(0, 160));
    EXPECT_EQ(binding_request_body(""), R"({"name":"","platform":"windows"})");
    EXPECT_EQ(binding_request_body("a\"b"), R"({"name":"a\"b","platform":"windows"})");
}

TEST_F(BindingTest, ABindingRacingASwitchNeitherSignsForNorMarksTheNewServer) {
    test::HeldReply held(FakeReply(200, "{}"));
    a.route("POST", "/api/app/session", held.route());
    auto done = std::async(std::launch::async, [&] { bind_device_blocking(gate, store); });
    held.wait_arrived();
    EXPECT_TRUE(switch_current_server(*gate, *Url::parse(b.url() + "/")));
    held.release();
    done.get();
    EXPECT_FALSE(store::get_setting(*store, "device_bound:" + a_text()));
    EXPECT_FALSE(is_device_bound(*gate, *store));
    EXPECT_FALSE(current_device_key(*gate));
}

// Requests run while the gateway switches between two servers: each server only ever sees its own
// cookies and proofs made for its own URL.
TEST_F(BindingTest, RequestsRacingSessionChangesNeverCarryTheOtherServersCookies) {
    a.reply("GET", "/api/jmap", FakeReply(200, "{}"));
    b.reply("GET", "/api/jmap", FakeReply(200, "{}"));
    Url A = *Url::parse(a_text()), B = *Url::parse(b.url() + "/");
    gate->cookies.lock()->emplace("sid", "of-a");
    gate->dormant.lock()->emplace(B.href(), CookieJar{{"sid", "of-b"}});
    auto key_a = load_or_create_device_key(*gate, *store);
    set_device_key(*gate, key_a);
    gate->clock_synced = true;

    // In waves of a few requests at a time: the fake server serves only a handful of connections at once.
    int changed = 0, sent = 0;
    for (int wave = 0; wave < 6; ++wave) {
        std::vector<std::future<Result<ApiResponse>>> pending;
        for (int i = 0; i < 4; ++i, ++sent)
            pending.push_back(asio::co_spawn(rt.executor(),
                                             forward_to_server(gate, std::nullopt, "GET", "/api/jmap", {}, {}, false),
                                             asio::use_future));
        switch_current_server(*gate, wave % 2 == 0 ? B : A);
        std::uint64_t g = gate->generation;
        gate->clock_synced = true;
        // Each server's own key goes in after the switch, as use_server does.
        set_device_key_for_generation(*gate, load_or_create_device_key(*gate, *store), g);
        for (auto& p : pending) {
            auto r = p.get();
            if (!r) {
                EXPECT_EQ(r.error().code, "session_changed");
                ++changed;
            }
        }
    }

    std::set<std::string> jkt_a, jkt_b;
    for (const auto& r : a.requests_to("/api/jmap")) {
        EXPECT_EQ(r.header("Cookie"), "sid=of-a");
        if (r.dpop) {
            EXPECT_TRUE(r.dpop->valid) << r.dpop->error;
            EXPECT_EQ(r.dpop->htu, a.url() + "/api/jmap");
            jkt_a.insert(r.dpop->jkt);
        }
    }
    for (const auto& r : b.requests_to("/api/jmap")) {
        EXPECT_EQ(r.header("Cookie"), "sid=of-b");
        if (r.dpop) {
            EXPECT_TRUE(r.dpop->valid) << r.dpop->error;
            EXPECT_EQ(r.dpop->htu, b.url() + "/api/jmap");
            jkt_b.insert(r.dpop->jkt);
        }
    }
    EXPECT_LE(jkt_a.size(), 1u);
    EXPECT_LE(jkt_b.size(), 1u);
    for (const auto& t : jkt_a) EXPECT_FALSE(jkt_b.count(t)) << "one server's key signed for the other";
    EXPECT_EQ(a.requests_to("/api/jmap").size() + b.requests_to("/api/jmap").size() + changed, static_cast<size_t>(sent));
}

}  // namespace
}  // namespace vn::gate
