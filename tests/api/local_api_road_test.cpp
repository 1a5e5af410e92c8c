// The whole road of one interface request: the local API's router hands POST "/api/jmap" to the gateway,
// which reaches the fake server over TLS; the answer's cookies land in the jar.
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/local_api.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "fakes/gateway_fixture.h"
#include "state/state.h"

namespace vn::gate {
namespace {

TEST(LocalApiRoad, JmapRequestReachesTheServerWithTheGatewayHeaders) {
    GatewayFixture fx;
    test::FakeVarneloServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    gate::trust_fake_servers(server);
    // The answer sets the same cookie that the jar is given below, so the test sees both
    // directions: "alt" must go out and "neu" must come back.
    server.reply("POST", "/api/jmap",
                 test::FakeReply(200, R"({"methodResponses":[]})", {{"Set-Cookie", "vnm_session=neu; Path=/; Secure"}}));

    auto gate = fx.make_gate(server.url() + "/");
    gate->cookies.with([](CookieJar& jar) { jar["vnm_session"] = "alt"; });
    auto state = std::make_shared<State>(Policies{}, fx.open_store());
    state->gate = gate;

    ApiRequest request;
    request.method = "POST";
    request.path = "/api/jmap";
    request.path_and_query = "/api/jmap";
    // Of these three headers only the content type may reach the server. The other two are looked
    // for again in the recorded request and must be missing there.
    request.headers = {{"x-varnelo-app", "1"}, {"content-type", "application/json"}, {"x-private", "nein"}};
    request.body = to_bytes(R"({"calls":[["Mailbox/get",{},"0"]]})");
    request.state = state;

    Runtime rt{2, 2};
    // The request is moved away here, but the test keeps its own reference to the state and can
    // still read the online flag afterwards.
    ApiResponse answer = block_on(rt, handle_local_request(std::move(request)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(to_string(answer.body), R"({"methodResponses":[]})");
    EXPECT_TRUE(state->online.load());

    auto seen = server.requests_to("/api/jmap");
    // An assertion that stops the test, because the lines below read seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Cookie"), "vnm_session=alt");
    EXPECT_EQ(seen[0].header("X-Varnelo-Client"), "app/1.0.2");
    // Only the presence of Origin is checked, not its value.
    EXPECT_TRUE(seen[0].header("Origin"));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].header("x-varnelo-app"));
    EXPECT_FALSE(seen[0].header("x-private"));
    EXPECT_EQ(seen[0].body, R"({"calls":[["Mailbox/get",{},"0"]]})");
    // The cookie is read through the same locked access that seeded it, and must now hold the
    // value from Set-Cookie.
    EXPECT_EQ(gate->cookies.with([](CookieJar& jar) { return jar["vnm_session"]; }), "neu");
}

TEST(LocalApiRoad, ARequestNamingAPrivateAccountNeverReachesTheServerWhateverItsMethod) {
    GatewayFixture fx;
    test::FakeVarneloServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    gate::trust_fake_servers(server);
    auto state = std::make_shared<State>(Policies{}, fx.open_store());
    state->gate = fx.make_gate(server.url() + "/");
    Runtime rt{2, 2};

    struct Case {
        const char* method;
        const char* path_and_query;
        const char* body;
    };
    // The account is named in the body for PUT and PATCH and in the query for DELETE and GET. The
    // last case writes it percent-encoded: ext%3A7 is ext:7.
    for (const Case& c : {Case{"PUT", "/api/jmap", R"({"accountId":"ext:7","calls":[]})"},
                          Case{"PATCH", "/api/jmap", R"({"accountId":"ext:7"})"},
                          Case{"DELETE", "/api/jmap?account=ext:7", ""},
                          Case{"GET", "/api/jmap?account=ext%3A7", ""}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path_and_query);
        ApiRequest request;
        request.method = c.method;
        request.path_and_query = c.path_and_query;
        // Without a '?' find gives npos and substr keeps the whole text; "/api/jmap?account=ext:7"
        // becomes "/api/jmap".
        request.path = request.path_and_query.substr(0, request.path_and_query.find('?'));
        request.body = to_bytes(c.body);
        request.state = state;
        ApiResponse answer = block_on(rt, handle_local_request(std::move(request)));
        // The private road refuses an account it does not know, as it does for a POST.
        EXPECT_NE(answer.status, 200);
    }
    // Asked once after the loop, so a request let through by any of the four cases fails here.
    EXPECT_TRUE(server.requests_to("/api/jmap").empty());
}

TEST(LocalApiRoad, APrivateBatchNestedTooDeepToReadNeverReachesTheServer) {
    GatewayFixture fx;
    test::FakeVarneloServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    gate::trust_fake_servers(server);
    auto state = std::make_shared<State>(Policies{}, fx.open_store());
    state->gate = fx.make_gate(server.url() + "/");
    Runtime rt{2, 2};

    std::string filter;
    // Each round opens an object and an array, so 10000 rounds nest 20000 levels deep. The second
    // loop closes them in matching order, which keeps the body well-formed: its depth is the only
    // obstacle to reading it.
    for (int i = 0; i < 10000; ++i) filter += R"({"operator":"AND","conditions":[)";
    filter += R"({"text":"Geheim"})";
    for (int i = 0; i < 10000; ++i) filter += "]}";
    const std::string body =
        R"({"accountId":"ext:1","calls":[["Email/query",{"accountId":"ext:1","filter":)" + filter + R"(},"0"]]})";
    // The second path names the account in the query as well, where it can be read without the
    // body. The answer must be 400 all the same.
    for (const char* path : {"/api/jmap", "/api/jmap?account=ext:1"}) {
        SCOPED_TRACE(path);
        ApiRequest request;
        request.method = "POST";
        request.path_and_query = path;
        request.path = "/api/jmap";
        request.body = to_bytes(body);
        request.state = state;
        ApiResponse answer = block_on(rt, handle_local_request(std::move(request)));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(to_string(answer.body), R"({"error":"bad_request"})");
        // The same body is also sent by the internal entry, which has to refuse it with the same
        // status. The result is checked before it is dereferenced.
        auto sent = block_on(rt, send_internal_request(state, std::nullopt, "POST", path, {}, to_bytes(body)));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->status, 400);
    }
    // Requests to every path are counted here, not only those to "/api/jmap".
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vn::gate
