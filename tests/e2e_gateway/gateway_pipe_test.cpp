// The program's road to the user's server, end to end: requests of the web view come in over the pipe,
// leave through the gateway for a fake Varnelo server over TLS, and the session they build lasts from
// one start of the program to the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "program_driver.h"

namespace vn::test {
namespace {

const std::string kRead = R"({"using":["urn:ietf:params:jmap:mail"],"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";
const std::string kWrite = R"({"calls":[["Email/set",{"accountId":"a1","destroy":["m1"]},"0"]]})";
const std::string kAnswer = R"({"methodResponses":[["Mailbox/get",{"list":[]},"0"]]})";

// What a page sends along: the allowed headers, the app mark, and headers the server must never see from
// it (its own proof, cookies, client mark and credentials).
HeaderPairs page_headers() {
    return {{"X-Varnelo-App", "1"},
            {"Content-Type", "application/json"},
            {"Accept", "application/json"},
            {"Accept-Language", "de-DE"},
            {"If-None-Match", "\"e7\""},
            {"Origin", "https://varnelo-app-ui.localhost"},
            {"Authorization", "Bearer vom-Fenster"},
            {"Cookie", "fremd=1"},
            {"DPoP", "gefaelscht"},
            {"X-Varnelo-Client", "page/9"},
            {"User-Agent", "Seite"},
            {"X-Forwarded-For", "10.0.0.1"}};
}

// The headers a request reached the server with, names in lower case, sorted, without those that the
// transport adds itself (host, length, encoding, agent) or the fake's library records (remote address).
// A proof's value stands as "<proof>".
std::vector<std::pair<std::string, std::string>> arrived_headers(const RecordedRequest& r) {
    static const std::set<std::string> transport{"host",        "content-length", "accept-encoding", "user-agent",
                                                 "remote_addr", "remote_port",    "local_addr",      "local_port"};
    std::vector<std::pair<std::string, std::string>> out;
    for (auto [name, value] : r.headers) {
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (transport.contains(name)) continue;
        if (name == "dpop") value = "<proof>";
        out.emplace_back(name, value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::pair<std::string, std::string>> gateway_headers(const FakeVarneloServer& server,
                                                                 const std::string& cookie, bool proof) {
    std::vector<std::pair<std::string, std::string>> want{{"accept", "application/json"},
                                                          {"accept-language", "de-DE"},
                                                          {"content-type", "application/json"},
                                                          {"if-none-match", "\"e7\""},
                                                          {"origin", server.url()},
                                                          {"x-varnelo-client", "app/1.0.2"}};
    // The fake's library drops a header with an empty value: an empty jar's "Cookie" does not show.
    if (!cookie.empty()) want.emplace_back("cookie", cookie);
    if (proof) want.emplace_back("dpop", "<proof>");
    std::sort(want.begin(), want.end());
    return want;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The posts to "/api/jmap" since the last clear.
std::vector<RecordedRequest> jmap_posts(const FakeVarneloServer& server) {
    auto all = server.requests_to("/api/jmap");
    std::erase_if(all, [](const RecordedRequest& r) { return r.method != "POST"; });
    return all;
}

// A fake server, trusted by the program and named as the administrator's server.
class GatewayPipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        home.serve_from(server);
    }
    FakeVarneloServer server;
    ProgramHome home;
};

TEST_F(GatewayPipe, JmapRequestsCarryTheSessionAcrossARestartAndProofsOnceBound) {
    KeyringSession keyring(home.root / "keyring");
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    home.bus = keyring.address();
    const std::string server_text = server.url() + "/";

    // First start, not bound: the server sees the gateway's headers and the allowed ones, and nothing else.
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        server.reply("POST", "/api/jmap",
                     FakeReply(200, kAnswer,
                               {{"Set-Cookie", "vnm_session=Geheimnis-7f3a; Path=/; Secure; HttpOnly"},
                                {"Set-Cookie", "vnm_csrf=Zweitwert-91c2; Path=/"}}));
        auto first = program.request("POST", "/api/jmap", page_headers(), kRead);
        EXPECT_EQ(first.status, 200);
        EXPECT_EQ(first.body, kAnswer);
        for (const auto& [name, value] : first.headers) EXPECT_NE(name, "set-cookie") << "cookies stay in the program";

        server.reply("POST", "/api/jmap", FakeReply(200, kAnswer));
        auto second = program.request("POST", "/api/jmap", page_headers(), kRead);
        EXPECT_EQ(second.status, 200);

        auto seen = jmap_posts(server);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(arrived_headers(seen[0]), gateway_headers(server, "", false));
        EXPECT_EQ(arrived_headers(seen[1]),
                  gateway_headers(server, "vnm_csrf=Zweitwert-91c2; vnm_session=Geheimnis-7f3a", false));
        for (const auto& r : seen) {
            EXPECT_NE(r.header("User-Agent"), "Seite");
            EXPECT_EQ(r.body, kRead);
        }
        EXPECT_EQ(program.quit(), 0);
    }

    // The jar is kept sealed: the file exists, and no cookie's name or value stands in it.
    ASSERT_TRUE(std::filesystem::exists(home.session_file()));
    std::string sealed = read_file(home.session_file());
    for (const char* secret : {"Geheimnis-7f3a", "Zweitwert-91c2", "vnm_session", "vnm_csrf"})
        EXPECT_FALSE(contains(sealed, secret)) << secret;

    // This installation counts as bound to the server from here on; the server's clock runs two hours
    // ahead, so every proof must carry the offset the program reads from the server.
    home.sql("insert into settings(key, value) values('device_bound:" + server_text + "', '1')");
    server.set_clock_skew(7200);
    server.clear_requests();

    // Second start: the saved jar goes out again, now with a proof that passes the independent check.
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        server.reply("POST", "/api/jmap",
                     FakeReply(200, kAnswer,
                               {{"Set-Cookie", "vnm_session=Neuwert-2b44; Path=/; Secure"},
                                {"Set-Cookie", "vnm_csrf=; Max-Age=0; Path=/"}}));
        auto first = program.request("POST", "/api/jmap", page_headers(), kRead);
        EXPECT_EQ(first.status, 200);
        server.reply("POST", "/api/jmap", FakeReply(200, kAnswer));
        auto second = program.request("POST", "/api/jmap?probe=1", page_headers(), kWrite);
        EXPECT_EQ(second.status, 200);

        auto seen = jmap_posts(server);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(arrived_headers(seen[0]),
                  gateway_headers(server, "vnm_csrf=Zweitwert-91c2; vnm_session=Geheimnis-7f3a", true));
        EXPECT_EQ(arrived_headers(seen[1]), gateway_headers(server, "vnm_session=Neuwert-2b44", true));
        EXPECT_EQ(seen[1].target, "/api/jmap?probe=1");
        for (const auto& r : seen) {
            ASSERT_TRUE(r.dpop);
            EXPECT_TRUE(r.dpop->valid) << r.dpop->error;
            EXPECT_EQ(r.dpop->htm, "POST");
            EXPECT_EQ(r.dpop->htu, server.url() + "/api/jmap");
            EXPECT_NEAR(double(r.dpop->iat), double(server.server_now()), 60.0);
        }
        EXPECT_NE(seen[0].dpop->jti, seen[1].dpop->jti);
        EXPECT_EQ(seen[0].dpop->jkt, seen[1].dpop->jkt);
        // Every request that carried a proof, the clock reading included, passed the check.
        for (const auto& r : server.requests()) {
            if (r.dpop) {
                EXPECT_TRUE(r.dpop->valid) << r.method << " " << r.target << ": " << r.dpop->error;
            }
        }
        EXPECT_EQ(program.quit(), 0);
    }

    std::string resealed = read_file(home.session_file());
    EXPECT_NE(resealed, sealed);
    for (const char* secret : {"Neuwert-2b44", "vnm_session"}) EXPECT_FALSE(contains(resealed, secret)) << secret;

    // Third start: the removal and the new value were kept.
    server.clear_requests();
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        server.reply("POST", "/api/jmap", FakeReply(200, kAnswer));
        EXPECT_EQ(program.request("POST", "/api/jmap", page_headers(), kRead).status, 200);
        auto seen = jmap_posts(server);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("Cookie"), "vnm_session=Neuwert-2b44");
        EXPECT_EQ(program.quit(), 0);
    }
}

TEST_F(GatewayPipe, AQuitDuringARequestToAServerThatNeverAnswersCancelsItAnswersItAndEnds) {
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    HeldReply never(FakeReply(200, kAnswer));  // released only when the test is over
    server.route("POST", "/api/jmap", never.route());
    int id = program.send_request("POST", "/api/jmap", page_headers(), kRead);
    ASSERT_GT(id, 0);
    never.wait_arrived();

    ASSERT_TRUE(program.child().write_line(R"({"op":"quit"})"));
    // The request is answered (offline, from the store) before the exit line; the wait is bounded here
    // because a bounded end is what is asked, the 300 s limit of the request being the fault.
    std::optional<PipeAnswer> answered;
    std::optional<std::string> exit_line;
    while (auto line = program.child().read_line(std::chrono::seconds(5))) {
        if (line->starts_with("{\"op\":\"response\",\"id\":" + std::to_string(id) + ","))
            answered = PipeProgram::parse_answer(*line);
        if (line->starts_with("{\"op\":\"exit\"")) {
            exit_line = *line;
            break;
        }
    }
    ASSERT_TRUE(answered) << "the request in flight was not answered";
    EXPECT_EQ(answered->status, 503);
    EXPECT_EQ(exit_line, R"({"op":"exit","code":0})");
    EXPECT_EQ(program.child().wait(), 0);
}

TEST_F(GatewayPipe, RequestWithoutTheAppMarkNeverLeavesTheProgram) {
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    server.reply("POST", "/api/jmap", FakeReply(200, kAnswer));
    HeaderPairs headers = page_headers();
    std::erase_if(headers, [](const auto& h) { return h.first == "X-Varnelo-App"; });
    auto refused = program.request("POST", "/api/jmap", headers, kRead);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"forbidden"})");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(program.quit(), 0);
}

// The way back: only the allowed answer headers reach the page, the body decoded, without the server's
// length or encoding.
TEST_F(GatewayPipe, AnswersComeBackDecodedWithTheAllowedHeadersOnly) {
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    const std::string big = R"({"methodResponses":[["Email/get",{"list":[{"preview":")" + std::string(20000, 'x') + R"("}]},"0"]]})";
    for (auto encoding : {FakeReply::Encoding::gzip, FakeReply::Encoding::br}) {
        FakeReply reply(200, big,
                        {{"ETag", "\"v7\""}, {"Cache-Control", "private"}, {"X-Secret", "1"}, {"Set-Cookie", "s=1; Path=/"},
                         {"Access-Control-Allow-Origin", "*"}});
        reply.encoding = encoding;
        server.reply("POST", "/api/jmap", reply);
        auto answer = program.request("POST", "/api/jmap", page_headers(), kRead);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, big);
        std::set<std::string> names;
        for (const auto& [name, value] : answer.headers) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"cache-control", "content-type", "etag"}));
    }
    EXPECT_EQ(program.quit(), 0);
}

TEST_F(GatewayPipe, AStoppedServerIsHeldBackUntilItAnswersAgain) {
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    server.reply("POST", "/api/jmap", FakeReply(200, kAnswer));
    server.reply("GET", "/api/accounts", FakeReply(200, R"({"accounts":[]})"));

    EXPECT_EQ(program.request("POST", "/api/jmap", page_headers(), kRead).status, 200);

    // The refused connection holds the server back: reads are answered offline without trying it, even
    // once it listens again (the window is 20 s; these answers come well within it).
    server.stop();
    auto refused = program.request("POST", "/api/jmap", page_headers(), kRead);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"error":"offline"})");
    ASSERT_TRUE(server.restart());
    server.clear_requests();
    const auto connections = server.connections();
    for (const auto& [method, path, body] : {std::tuple{"POST", "/api/jmap", kRead}, std::tuple{"GET", "/api/accounts", std::string()},
                                             std::tuple{"POST", "/api/jmap", kRead}}) {
        auto held = program.request(method, path, page_headers(), body);
        EXPECT_EQ(held.status, 503) << method << " " << path;
        EXPECT_EQ(held.body, R"({"error":"offline"})");
    }
    EXPECT_EQ(server.connections(), connections) << "no connection while held back";
    EXPECT_TRUE(server.requests().empty());

    // A write is not held back; its answer ends the back-off, and reads reach the server again.
    EXPECT_EQ(program.request("POST", "/api/jmap", page_headers(), kWrite).status, 200);
    EXPECT_EQ(program.request("POST", "/api/jmap", page_headers(), kRead).status, 200);
    EXPECT_EQ(program.request("GET", "/api/accounts", page_headers()).status, 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].body, kWrite);
    EXPECT_EQ(seen[1].body, kRead);
    EXPECT_EQ(seen[2].path, "/api/accounts");
    EXPECT_EQ(program.quit(), 0);
}

// 502, 503 and 504 count as no answer (the page gets the offline answer, not the server's body), yet they
// are answers: nothing is held back afterwards. Any other status goes to the page as it is.
TEST_F(GatewayPipe, GatewayStatusesAreAnsweredOfflineWithoutHoldingTheServerBack) {
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());

    struct Case {
        int status;
        int local_status;
        std::string local_body;
    };
    const std::string wartung = R"({"error":"wartung"})";
    for (const Case& c : {Case{502, 503, R"({"error":"offline"})"}, Case{503, 503, R"({"error":"offline"})"},
                          Case{504, 503, R"({"error":"offline"})"}, Case{500, 500, wartung}, Case{429, 429, wartung}}) {
        server.clear_requests();
        server.reply("POST", "/api/jmap", FakeReply(c.status, wartung));
        auto failed = program.request("POST", "/api/jmap", page_headers(), kRead);
        EXPECT_EQ(failed.status, c.local_status) << c.status;
        EXPECT_EQ(failed.body, c.local_body) << c.status;
        server.reply("POST", "/api/jmap", FakeReply(200, kAnswer));
        auto next = program.request("POST", "/api/jmap", page_headers(), kRead);
        EXPECT_EQ(next.status, 200) << "after " << c.status;
        EXPECT_EQ(next.body, kAnswer);
        EXPECT_EQ(jmap_posts(server).size(), 2u) << "after " << c.status;
    }
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vn::test
