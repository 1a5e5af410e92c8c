#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "common/json.h"
#include "common/runtime.h"
#include "fakes/raw_http_listener.h"
#include "fakes/varnelo_server.h"
#include "gate/device_binding.h"
#include "gate/forward.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "platform/clock.h"
#include "store/settings.h"

using namespace std::chrono_literals;

namespace vn::gate {
namespace {

using test::FakeReply;
using test::FakeVarneloServer;
using test::RecordedRequest;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class ForwardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.ok()) << a.error();
        ASSERT_TRUE(b.ok()) << b.error();
        trust_fake_servers(a);
        gate = fx.make_gate(a.url() + "/");
    }

    Result<ApiResponse> forward(std::string method, std::string path, HeaderPairs headers = {}, std::string body = {},
                                std::optional<std::uint64_t> expected = std::nullopt, bool change = false) {
        return block_on(rt, forward_to_server(gate, expected, std::move(method), std::move(path), std::move(headers),
                                              to_bytes(body), change));
    }

    GatewayFixture fx;
    FakeVarneloServer a, b;
    Runtime rt{2, 2};
    std::shared_ptr<Gate> gate;
};

// The raw listener keeps the request head byte for byte, empty values and spelling included.
TEST(ForwardHeaders, SendsExactlyTheGatewayAndAllowedHeaders) {
    GatewayFixture fx;
    test::RawHttpListener raw;
    ASSERT_TRUE(raw.ok());
    auto gate = fx.make_gate(raw.url() + "/");
    Runtime rt{2, 2};
    HeaderPairs headers{{"x-varnelo-app", "1"},      {"authorization", "Bearer x"}, {"cookie", "stolen=1"},
                        {"Accept-Language", "de"},   {"content-type", "application/json"},
                        {"origin", "https://evil"},  {"if-none-match", "\"e1\""},    {"x-other", "y"},
                        {"accept", "application/json"}, {"range", "bytes=0-1"}, {"user-agent", "page"}};
    auto res = block_on(rt, forward_to_server(gate, std::nullopt, "POST", "/api/jmap?x=1", headers,
                                              to_bytes(R"({"calls":[]})"), false));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(text(res->body), "{}");

    auto heads = raw.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("POST /api/jmap?x=1 HTTP/1.1\r\n")) << heads[0];
    EXPECT_EQ(raw.bodies()[0], R"({"calls":[]})");
    HeaderPairs seen;
    for (auto& [n, v] : test::raw_header_lines(heads[0])) {
        std::string l = n;
        for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // What the transport adds itself.
        if (l == "host" || l == "user-agent" || l == "accept-encoding" || l == "content-length") {
            if (l == "user-agent") {
                EXPECT_EQ(v, "VarneloMail/1.0.2");
            }
            continue;
        }
        seen.emplace_back(n, v);
    }
    const HeaderPairs want{{"Cookie", ""},
                           {"X-Varnelo-Client", "app/1.0.2"},
                           {"Origin", raw.url()},
                           {"Accept-Language", "de"},
                           {"content-type", "application/json"},
                           {"if-none-match", "\"e1\""},
                           {"accept", "application/json"},
                           {"range", "bytes=0-1"}};
    EXPECT_EQ(seen, want) << heads[0];
}

// Every path reaches the server as the URL rules resolve it against the server's address: dot segments
// (also encoded), characters the rules encode, a backslash, and the plain paths nearly all requests take.
TEST(ForwardTargets, APathReachesTheServerAsTheUrlRulesResolveIt) {
    GatewayFixture fx;
    test::RawHttpListener raw;
    ASSERT_TRUE(raw.ok());
    const std::string server = raw.url() + "/base/";
    auto gate = fx.make_gate(server);
    Runtime rt{2, 2};
    const std::vector<std::string> paths{
        "/api/jmap", "/api/jmap?account=a1&x=%41", "/api/blob/a:b@c;d=e,f+g*h(i)!$~_-", "/a/./b", "/a/../b",
        "/a/%2e/b", "/a/%2E%2E/b", "/.well-known/x", "/a/.hidden", "/a b", "/a\\b", "/a\"b", "/a<b>", "/a`b{c}",
        "/a^b|c", "/a?q='x'", "/a?q=\"x\"", "/a?b?c/d", "/a?", "/a#frag", "/é", "/a%zz", "/a%2", "/a%2e",
        "api/relative", "?only=query"};
    const Url base = *Url::parse(server);
    std::vector<std::string> want;
    for (const auto& path : paths) {
        auto expected = Url::parse(path, &base);
        ASSERT_TRUE(expected) << path;
        want.push_back(expected->path_and_query());
        auto res = block_on(rt, forward_to_server(gate, std::nullopt, "GET", path, {}, {}, false));
        ASSERT_TRUE(res) << path << ": " << res.error().text();
    }
    auto heads = raw.heads();
    ASSERT_EQ(heads.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_TRUE(heads[i].starts_with("GET " + want[i] + " HTTP/1.1\r\n")) << paths[i] << " gave " << heads[i];
}

// The server's clock is what proofs are dated by: without a key the answers' dates are not read.
TEST_F(ForwardTest, AnswerDatesMoveTheClockOffsetOnlyWhileProofsNeedIt) {
    // The gateway's clock stands still: the offset is then the Date's own, however long the requests take.
    const long long now = a.server_now();
    gate->env.clock = std::make_shared<platform::TestClock>(std::chrono::system_clock::from_time_t(std::time_t(now)));
    a.reply("GET", "/api/jmap", FakeReply(200, "{}", {{"Date", test::http_date(now + 5000)}}));
    auto unbound = forward("GET", "/api/jmap");
    ASSERT_TRUE(unbound) << unbound.error().text();
    EXPECT_EQ(gate->clock_offset.load(), 0);

    gate->clock_synced = true;  // as after the clock request of a bound session
    set_device_key(*gate, generate_device_key());
    auto bound = forward("GET", "/api/jmap");
    ASSERT_TRUE(bound) << bound.error().text();
    EXPECT_EQ(gate->clock_offset.load(), 5000);
}

TEST_F(ForwardTest, AnswerHeadersAreFilteredAndTheBodyDecoded) {
    FakeReply reply(200, std::string(5000, 'x'),
                    {{"ETag", "\"v1\""}, {"Cache-Control", "private"}, {"X-Secret", "1"}, {"Set-Cookie", "sid=1"}});
    reply.content_type = "text/plain";
    reply.encoding = FakeReply::Encoding::gzip;
    a.reply("GET", "/api/blob/1", reply);
    a.reply("GET", "/moved", FakeReply(302, "", {{"Location", "https://elsewhere.example/"}}));

    auto res = forward("GET", "/api/blob/1");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(text(res->body), std::string(5000, 'x'));
    std::set<std::string> names;
    for (const auto& [n, v] : res->headers) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"cache-control", "content-type", "etag"}));
    for (const auto& [n, v] : res->headers) EXPECT_NE(n, "content-length");

    auto moved = forward("GET", "/moved");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(moved->status, 302);
    for (const auto& [n, v] : moved->headers) EXPECT_NE(n, "location");
    EXPECT_EQ(a.requests_to("/moved").size(), 1u);
}

TEST_F(ForwardTest, RefusesBadMethodsAndForeignTargets) {
    auto bad = forward("GE T", "/api/jmap");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "invalid HTTP method");
    // A path that resolves to another host must not take this session there.
    gate->cookies.lock()->emplace("sid", "a-secret");
    auto foreign = forward("GET", "//127.0.0.1:" + std::to_string(b.port()) + "/api/jmap");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().code, "foreign_target");
    auto absolute = forward("GET", b.url() + "/api/jmap");
    ASSERT_FALSE(absolute);
    EXPECT_TRUE(b.requests().empty());
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(ForwardTest, SetCookieUpdatesTheJarWhichSurvivesARestart) {
    a.reply("POST", "/api/app/bootstrap",
            FakeReply(200, "{}", {{"Set-Cookie", "sid=first; Path=/; HttpOnly"}, {"Set-Cookie", "sid=later-value"},
                                  {"Set-Cookie", "vnm_more_0=m0; Secure"}, {"Set-Cookie", "=nameless"}}));
    a.reply("GET", "/api/jmap", FakeReply(200, "{}", {{"Set-Cookie", "vnm_more_0=; Max-Age=0"}}));
    ASSERT_TRUE(forward("POST", "/api/app/bootstrap"));
    EXPECT_EQ(*gate->cookies.lock(), (CookieJar{{"sid", "later-value"}, {"vnm_more_0", "m0"}}));

    ASSERT_TRUE(forward("GET", "/api/jmap"));
    EXPECT_EQ(a.requests_to("/api/jmap")[0].header("Cookie"), "sid=later-value; vnm_more_0=m0");
    EXPECT_EQ(*gate->cookies.lock(), (CookieJar{{"sid", "later-value"}}));

    std::string raw = test::read_file(fx.session_file());
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("later-value"), std::string::npos) << "no cookie value in the clear";
    auto restarted = fx.make_gate(a.url() + "/");
    EXPECT_EQ(*restarted->cookies.lock(), (CookieJar{{"sid", "later-value"}}));
}

TEST_F(ForwardTest, SessionChangeMarkRaisesTheGenerationOnlyWhenCookiesChange) {
    a.reply("POST", "/api/session/switch", FakeReply(200, "{}", {{"Set-Cookie", "sid=2"}}));
    a.reply("POST", "/api/logout", FakeReply(200, "{}"));
    std::uint64_t g = gate->generation;
    ASSERT_TRUE(forward("POST", "/api/logout", {}, {}, std::nullopt, true));
    EXPECT_EQ(gate->generation, g);
    ASSERT_TRUE(forward("POST", "/api/session/switch", {}, {}, std::nullopt, true));
    EXPECT_EQ(gate->generation, g + 1);
    // Without the mark a cookie change leaves the generation.
    ASSERT_TRUE(forward("POST", "/api/session/switch"));
    EXPECT_EQ(gate->generation, g + 1);
    auto stale = forward("GET", "/api/jmap", {}, {}, g);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "session_changed");
}

TEST_F(ForwardTest, StoppedServerIsHeldBackFor20SecondsAndTheFirstAnswerEndsIt) {
    a.reply("GET", "/api/jmap", FakeReply(500, "{}"));
    a.stop();
    auto down = forward("GET", "/api/jmap");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().code, "connect");
    EXPECT_TRUE(server_in_backoff(*gate));
    fx.advance(19999ms);
    EXPECT_TRUE(server_in_backoff(*gate));
    fx.advance(1ms);
    EXPECT_FALSE(server_in_backoff(*gate));

    ASSERT_FALSE(forward("GET", "/api/jmap"));
    EXPECT_TRUE(server_in_backoff(*gate));
    ASSERT_TRUE(a.restart());
    auto up = forward("GET", "/api/jmap");
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(up->status, 500);
    EXPECT_FALSE(server_in_backoff(*gate)) << "an answer of any status ends the back-off";
}

TEST_F(ForwardTest, AnswerOfAnEarlierSessionLeavesTheNewOneAlone) {
    test::HeldReply late(FakeReply(200, "{}", {{"Set-Cookie", "sid=late"}, {"Date", test::http_date(a.server_now() + 5000)}}));
    a.route("GET", "/api/slow", late.route());
    gate->cookies.lock()->emplace("sid", "a");
    auto pending = asio::co_spawn(rt.executor(), forward_to_server(gate, std::nullopt, "GET", "/api/slow", {}, {}, false),
                                  asio::use_future);
    late.wait_arrived();
    ASSERT_TRUE(switch_current_server(*gate, *Url::parse(b.url() + "/")));
    gate->cookies.lock()->emplace("sid", "b");
    late.release();
    auto res = pending.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(*gate->cookies.lock(), (CookieJar{{"sid", "b"}}));
    EXPECT_EQ(gate->dormant.lock()->at(a.url() + "/"), (CookieJar{{"sid", "a"}}));
    EXPECT_EQ(gate->clock_offset.load(), 0);
}

}  // namespace
}  // namespace vn::gate
