// Desktop commands and the server choice end to end: the real program over its pipe, the server check
// and discovery against real peers, and sign-outs and revocations across two fake servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e_gateway/program_driver.h"
#include "gate/server_address.h"

namespace vn::test {
namespace {

const std::string kRead = R"({"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";

std::string port_of(const FakeVarneloServer& s) { return std::to_string(s.port()); }

// A loopback port bound but not listened on: connections are refused.
struct ClosedPort {
    // The descriptor stays open for the object's lifetime, which keeps the port taken. With no
    // listen() call, a TCP connect to it is refused at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stays 0 if bind or getsockname fails, so a test must check it before using the port.
    int port = 0;
    ClosedPort() {
        sockaddr_in a{};
        // sin_port is left at zero by the initialiser, so the system picks a free port.
        // getsockname then reads the chosen one back, in network byte order.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    // Closing frees the port for others, so the object must outlive the check that expects a
    // refusal.
    ~ClosedPort() { ::close(fd); }
};

TEST(CommandsPipe, ServerCheckAndFindGiveTheirStatusWordsAgainstRealPeers) {
#ifndef VARNELO_TEST_HOST_MAP
    // GTEST_SKIP returns from the test body, so nothing below runs in a plain build, though it
    // still has to compile.
    GTEST_SKIP() << "needs the build hook VARNELO_TEST_HOST_MAP (scripts/test turns it on): a plain build maps no host "
                    "to the loopback fakes";
#endif
    FakeVarneloServer fake;
    ASSERT_TRUE(fake.ok()) << fake.error();
    ProgramHome home;
    // The program trusts the fake's own authority through this file. The self-signed certificate
    // made below is not covered by it, which is what sets the two peers apart.
    home.trust_file = fake.ca_file().string();
    const std::string target = "127.0.0.1:" + port_of(fake);
    const std::string domain = kFakeMailDomain;
    // Entries have the form name=address:port and are separated by commas. Both names lead to the
    // same fake, so one server plays the built-in host and the autodiscover host, told apart by
    // path and Host header.
    home.host_map = default_server_host() + "=" + target + ",autodiscover." + domain + "=" + target;

    // A self-signed certificate of its own that nobody trusts.
    auto key = (home.root / "fremd.key").string(), cert = (home.root / "fremd.pem").string();
    ASSERT_EQ(run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1"})
                  .exit_code,
              0);
    // Port 0 lets the system choose, so parallel runs do not collide.
    ChildProcess untrusted({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
    // Waiting for this line ensures the server is listening before the program is sent to it.
    auto accept = untrusted.read_until("ACCEPT");
    ASSERT_TRUE(accept);
    const std::string untrusted_port = accept->substr(accept->rfind(':') + 1);
    ClosedPort closed;
    ASSERT_NE(closed.port, 0);

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    // Every outcome of a check or a search, failures included, arrives with status 200 and a word
    // in the body. The raw text is returned, so the comparisons below also fix the order of the
    // keys.
    auto command = [&](const std::string& path, const json& body) {
        auto r = program.request("POST", path, page_headers(), dump_json(body));
        EXPECT_EQ(r.status, 200) << path;
        return r.body;
    };

    // A peer that answers the bootstrap with a web page instead of JSON is reached and trusted,
    // yet counts as too old.
    FakeReply html(200, "<!doctype html><p>Anmeldung</p>");
    html.content_type = "text/html; charset=utf-8";
    fake.reply("GET", "/api/app/bootstrap", html);
    EXPECT_EQ(command("/app/server/check", {{"server", target}}),
              R"({"host":")" + target + R"(","status":"too_old"})");
    // A JSON 401 is enough to be found: the server need only ask for a login, no session is
    // required.
    fake.reply("GET", "/api/app/bootstrap", FakeReply(401, R"({"error":"login"})"));
    const std::string found =
        R"({"cloud":false,"host":")" + target + R"(","server":"https://)" + target + R"(/","status":"found"})";
    EXPECT_EQ(command("/app/server/check", {{"server", target}}), found);
    EXPECT_EQ(command("/app/server/check", {{"server", "127.0.0.1:" + untrusted_port}}),
              R"({"host":"127.0.0.1:)" + untrusted_port + R"(","status":"certificate"})");
    EXPECT_EQ(command("/app/server/check", {{"server", "127.0.0.1:" + std::to_string(closed.port)}}),
              R"({"host":"127.0.0.1:)" + std::to_string(closed.port) + R"(","status":"unreachable"})");
    // A plain http address is turned down as invalid, and the answer names no host.
    EXPECT_EQ(command("/app/server/check", {{"server", "http://" + target}}), R"({"status":"invalid"})");
    // A body that does not read is refused: nothing is checked.
    auto unread = program.request("POST", "/app/server/check", page_headers(), R"({"server":"a.example"} {})");
    EXPECT_EQ(unread.status, 400);
    EXPECT_EQ(unread.body, R"({"error":"bad_request"})");

    // Discovery: the built-in server first, then the autodiscover host, both reached through the mapping.
    fake.reply("GET", "/api/app/discover", FakeReply(200, R"({"found":true})"));
    const std::string builtin = gate::default_server_url().href();
    EXPECT_EQ(command("/app/server/find", {{"email", "anna@" + domain}}),
              R"({"cloud":true,"host":")" + default_server_host() + R"(","server":")" + builtin + R"(","status":"found"})");
    // A throttled search ends as "none" but carries a reason, which keeps it apart from a search
    // that found nothing.
    fake.reply("GET", "/api/app/discover", FakeReply(429, R"({"error":"slow_down"})"));
    EXPECT_EQ(command("/app/server/find", {{"email", "anna@" + domain}}), R"({"reason":"throttled","status":"none"})");
    fake.reply("GET", "/api/app/discover", FakeReply(200, R"({"found":false})"));
    // The built-in server now denies knowing the address, so the answer has to come from this
    // document. Its Url leads back to the fake, hence the same result as the direct check, with
    // "cloud" false.
    fake.reply("GET", "/autodiscover/autodiscover.json",
               FakeReply(200, R"({"Protocol":"VARNELOMAIL","Url":"https://)" + target + R"("})"));
    EXPECT_EQ(command("/app/server/find", {{"email", "anna@" + domain}}), found);
    auto asked = fake.requests_to("/autodiscover/autodiscover.json");
    ASSERT_FALSE(asked.empty());
    // The mapping changes only where the connection goes: the request still carries the real host
    // name.
    EXPECT_EQ(asked.back().header("Host"), "autodiscover." + domain);
    EXPECT_EQ(asked.back().target, "/autodiscover/autodiscover.json?Protocol=varnelomail");
    EXPECT_EQ(program.quit(), 0);
}

// Two fake servers, and a program that holds a session on each: A's rests, B's is current, each with a
// known account. Built over two starts, since sessions only reach another server through the saved file.
class TwoSessions : public ::testing::Test {
protected:
    // A fatal failure in here keeps the test body from running, so the tests can rely on both
    // sessions being in place.
    void SetUp() override {
        ASSERT_TRUE(a.ok() && b.ok());
        keyring = std::make_unique<KeyringSession>(home.root / "keyring");
        ASSERT_TRUE(keyring->ok()) << keyring->error();
        // Both starts below use this one keyring, as they share the same home.
        home.bus = keyring->address();
        // A's authority file has to serve for B as well, since the program is given just this one.
        home.trust_file = a.ca_file().string();
        // Each server hands out its own cookie value, so a test can tell from a request which
        // session it was sent with.
        a.reply("POST", "/api/jmap", FakeReply(200, "{}", {{"Set-Cookie", "sid=a; Path=/; Secure"}}));
        a.reply("GET", "/api/app/bootstrap", FakeReply(200, R"({"user":"anna"})"));
        b.reply("POST", "/api/jmap", FakeReply(200, "{}", {{"Set-Cookie", "sid=b; Path=/; Secure"}}));
        b.reply("GET", "/api/app/bootstrap", FakeReply(200, R"({"user":"bert"})"));

        home.set_policy_server(a.url());
        {
            // The inner block ends the first program before its database is edited and a second
            // one starts on the same home.
            PipeProgram first(home);
            ASSERT_TRUE(first.ready());
            EXPECT_EQ(first.request("POST", "/api/jmap", page_headers(), kRead).status, 200);
            EXPECT_EQ(first.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
            EXPECT_EQ(first.quit(), 0);
        }
        // The user's own choice now names B: the start takes it without wiping anything.
        home.clear_policies();
        // The stored address ends in a slash, which url() does not supply.
        home.sql("update settings set value='" + b.url() + "/' where key='server'");
        program = std::make_unique<PipeProgram>(home);
        ASSERT_TRUE(program->ready());
        EXPECT_EQ(program->request("POST", "/api/jmap", page_headers(), kRead).status, 200);
        EXPECT_EQ(program->request("GET", "/api/app/bootstrap", page_headers()).status, 200);
        // The requests made so far are dropped, so the counts and at(0) lookups in the tests start
        // from zero.
        a.clear_requests();
        b.clear_requests();
    }

    // The "sid" cookie of A's last /api/jmap request.
    std::optional<std::string> last_cookie(FakeVarneloServer& server) {
        // Works for either server and gives the whole Cookie header. It is empty if no such
        // request was seen or the last one carried no cookie.
        auto seen = server.requests_to("/api/jmap");
        if (seen.empty()) return std::nullopt;
        return seen.back().header("Cookie");
    }

    // Members are destroyed in reverse order: the program goes first, while its keyring, home and
    // servers still exist.
    FakeVarneloServer a, b;
    ProgramHome home;
    std::unique_ptr<KeyringSession> keyring;
    std::unique_ptr<PipeProgram> program;
};

TEST_F(TwoSessions, SignOutFallsBackToTheOtherSessionThenWipesWithTheLast) {
    // B cannot be reached: the sign-out happens locally and A takes over with its own session.
    b.stop();
    auto out = program->request("POST", "/api/logout", page_headers(), "{}");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"next":"anna","ok":true})");
    EXPECT_EQ(program->request("POST", "/api/jmap", page_headers(), kRead).status, 200);
    // A's cookie came from the first start, so it survived the restart and the time B was current.
    EXPECT_EQ(last_cookie(a), "sid=a");

    // The last session: A cannot be reached either, and everything of the device's accounts goes.
    a.stop();
    out = program->request("POST", "/api/logout", page_headers(), "{}");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"next":null,"ok":true})");
    EXPECT_EQ(program->quit(), 0);
    // The accounts stay known after the wipe and are only marked as signed out. Rows come back as
    // lines with columns split by "|".
    EXPECT_EQ(home.sql("select user, out from known_accounts order by user"), "anna|1\nbert|1\n");
    EXPECT_EQ(home.sql("select count(*) from cache"), "0\n");
}

TEST_F(TwoSessions, ARevokedBindingNamesItsHostUntilSeenAndTheLastOneWipes) {
    const std::string b_bound = "device_bound:" + b.url() + "/";
    // Written straight into the database while the program runs, and for B alone.
    home.sql("insert into settings(key, value) values('" + b_bound + "', '1')");
    b.reply("GET", "/api/app/bootstrap", FakeReply(401, R"({"error":"device_revoked"})"));
    const std::string revoked_b = R"({"error":"device_revoked","host":"127.0.0.1:)" + port_of(b) + R"("})";

    auto r = program->request("GET", "/api/app/bootstrap", page_headers());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, revoked_b);
    // Until it is seen, the bootstrap is answered on the device, from neither server.
    r = program->request("GET", "/api/app/bootstrap", page_headers());
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, revoked_b);
    EXPECT_TRUE(a.requests_to("/api/app/bootstrap").empty());
    // The one request is the first bootstrap above; the second did not reach B.
    EXPECT_EQ(b.requests_to("/api/app/bootstrap").size(), 1u);

    EXPECT_EQ(program->request("POST", "/app/revoked-seen", page_headers()).body, R"({"next":true,"ok":true})");
    r = program->request("GET", "/api/app/bootstrap", page_headers());
    EXPECT_EQ(r.status, 200) << "the program goes on with A";
    EXPECT_EQ(r.body, R"({"user":"anna"})");
    EXPECT_EQ(a.requests_to("/api/app/bootstrap").size(), 1u);

    // A revokes as well: no session is left, and nothing of the accounts stays.
    a.reply("GET", "/api/app/bootstrap", FakeReply(401, R"({"error":"device_revoked"})"));
    r = program->request("GET", "/api/app/bootstrap", page_headers());
    EXPECT_EQ(r.status, 401);
    // The host is null here, unlike the first revocation, because no other session remains to go
    // on with.
    EXPECT_EQ(r.body, R"({"error":"device_revoked","host":null})");
    EXPECT_EQ(program->quit(), 0);
    // In LIKE the underscore matches any single character, so the pattern covers the binding
    // inserted above and every other key that starts with "device_".
    EXPECT_EQ(home.sql("select count(*) from settings where key like 'device_%'"), "0\n");
    EXPECT_EQ(home.sql("select user, out from known_accounts order by user"), "anna|1\nbert|1\n");
}

TEST_F(TwoSessions, SessionsAreListedActivatedAndSignedOutAcrossBothServers) {
    auto command = [&](const std::string& path, const json& body) {
        auto r = program->request("POST", path, page_headers(), dump_json(body));
        EXPECT_EQ(r.status, 200) << path;
        // A body that does not parse becomes a null value, which then fails the comparisons.
        return parse_json(r.body).value_or(json());
    };
    // The commands take the address with its final slash, while the list reports it without one.
    const std::string url_a = a.url() + "/", url_b = b.url() + "/";
    b.reply("GET", "/api/session/accounts", FakeReply(200, R"({"active":"bert"})"));

    json list = command("/app/session/list", json::object());
    EXPECT_EQ(list["current"], b.url());
    EXPECT_EQ(list["servers"], 2);
    std::map<std::string, json> by_user;
    for (const auto& entry : list["accounts"]) by_user[entry["user"].get<std::string>()] = entry;
    EXPECT_EQ(by_user["bert"]["active"], true);
    EXPECT_EQ(by_user["anna"]["signedIn"], true) << list.dump();
    EXPECT_EQ(by_user["anna"]["server"], a.url());

    // A becomes current with its own session; the answer's cookie is kept.
    a.reply("POST", "/api/session/switch", FakeReply(200, "{}", {{"Set-Cookie", "sid=a2; Path=/"}}));
    EXPECT_EQ(command("/app/session/activate", {{"server", url_a}, {"user", "anna"}}), json({{"status", "ok"}}));
    // at(0) throws if A was never asked to switch, which fails the test as well.
    EXPECT_EQ(a.requests_to("/api/session/switch").at(0).header("Cookie"), "sid=a");
    EXPECT_EQ(program->request("POST", "/api/jmap", page_headers(), kRead).status, 200);
    EXPECT_EQ(last_cookie(a), "sid=a2");

    // Bert signs out of the now dormant B without a switch: the logout ends B's session there.
    b.reply("POST", "/api/logout", FakeReply(200, "{}", {{"Set-Cookie", "sid=; Max-Age=0"}}));
    EXPECT_EQ(command("/app/session/signout", {{"server", url_b}, {"user", "bert"}}), json({{"status", "ok"}}));
    // B's own cookie goes with the logout although A is current by now.
    EXPECT_EQ(b.requests_to("/api/logout").at(0).header("Cookie"), "sid=b");
    list = command("/app/session/list", json::object());
    EXPECT_EQ(list["current"], a.url());
    EXPECT_EQ(list["servers"], 1);

    for (const auto& r : a.requests())
        if (auto cookie = r.header("Cookie")) {
            // rfind with position 0 tests for a prefix, so both "sid=a" and the later "sid=a2"
            // pass. Together with the loop below it shows that neither server was sent the other's
            // cookie.
            EXPECT_EQ(cookie->rfind("sid=a", 0), 0u) << r.target;
        }
    for (const auto& r : b.requests())
        if (auto cookie = r.header("Cookie")) {
            EXPECT_EQ(cookie->rfind("sid=b", 0), 0u) << r.target;
        }
    EXPECT_EQ(program->quit(), 0);
    // Only bert is marked as signed out; anna's session on A outlasts the quit.
    EXPECT_EQ(home.sql("select user, out from known_accounts order by user"), "anna|0\nbert|1\n");
}

}  // namespace
}  // namespace vn::test
