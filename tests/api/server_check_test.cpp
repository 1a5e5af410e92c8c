// The server check and the server discovery against real peers: the fake Varnelo server (also standing in
// for the built-in server and the autodiscover hosts, reached through the host mapping), openssl s_server
// with a certificate nobody trusts, and a port nobody listens on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "api/server_commands.h"
#include "common/runtime.h"
#include "fakes/varnelo_server.h"
#include "gate/host_map.h"
#include "gate/server_address.h"
#include "platform/child_process.h"
#include "platform/steady_clock.h"
#include "state/state.h"
#include "testkit.h"

namespace vn {
namespace {

using test::FakeReply;
using test::FakeVarneloServer;
using test::RecordedRequest;

// A loopback port that is bound but never listened on: connections to it are refused, and no other test
// can take it meanwhile.
class ClosedPort {
public:
    // Binds with port 0 left in the zeroed address, so the kernel picks a free port, and reads the
    // choice back with getsockname. If either call fails, port() stays 0, which the caller has to
    // check before using it.
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // The port is held until this close, so the object must live as long as any check aimed at it.
    ~ClosedPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// openssl s_server with a self-signed certificate of its own, which the program does not trust.
class UntrustedTlsServer {
public:
    // Makes the key and certificate in dir, starts the server and blocks until it reports its
    // port. port() stays 0 when the certificate could not be made or no ACCEPT line came, so
    // callers assert on it first.
    explicit UntrustedTlsServer(const std::filesystem::path& dir) {
        auto key = (dir / "fremd.key").string(), cert = (dir / "fremd.pem").string();
        auto made = test::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                                       "-addext", "subjectAltName=IP:127.0.0.1"});
        if (made.exit_code != 0) return;
        child_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"});
        // The server was told to accept on port 0, so the real number is known only from its
        // output. A line ending in ":41234" gives 41234; stoi stops at the first character that is
        // not a digit.
        auto line = child_->read_until("ACCEPT");
        if (line) port_ = std::stoi(line->substr(line->rfind(':') + 1));
    }
    int port() const { return port_; }

private:
    // Stays null when the certificate could not be made.
    std::unique_ptr<test::ChildProcess> child_;
    int port_ = 0;
};

// Each test gets its own fake server, directory and probe options. SetUp points the options at the
// fake, and check() and find() pass them to the commands, so a test that needs other limits
// changes options before calling either.
class ServerChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok()) << fake.error();
        // Without the fake's own CA, its TLS certificate would be rejected just like that of
        // UntrustedTlsServer.
        options.ca_file = fake.ca_file().string();
        // The built-in server and both autodiscover hosts of the test domain are the fake.
        std::string target = "127.0.0.1:" + std::to_string(fake.port());
        // Comma-separated name=address entries, all leading to the same port. The requests still
        // carry the original name in their Host header, which hosts_asked() relies on.
        options.connect_to = gate::parse_host_map(test::default_server_host() + "=" + target + ",autodiscover." +
                                                  test::kFakeMailDomain + "=" + target + ",varnelomail." +
                                                  test::kFakeMailDomain + "=" + target);
        // An entry lost in parsing would leave its name unmapped, so the setup stops here instead
        // of letting a lookup go elsewhere.
        ASSERT_EQ(options.connect_to.size(), 3u);
    }

    // Runs the command to its end and returns the whole answer as text, so an extra or missing
    // field fails a comparison too. The State is new for each call, so nothing kept there carries
    // over from one check to the next.
    std::string check(const std::string& typed, Policies policies = {}) {
        auto state = std::make_shared<State>(std::move(policies), nullptr);
        return dump_json(block_on(rt, check_server_command(state, json{{"server", typed}}, options)));
    }
    std::string find(const std::string& email, Policies policies = {}) {
        auto state = std::make_shared<State>(std::move(policies), nullptr);
        return dump_json(block_on(rt, find_server_command(state, json{{"email", email}}, options)));
    }
    // The full answer for a server that is not the built-in one. The address comes back as an
    // https URL with a trailing slash, however it was typed.
    std::string found(int port) {
        std::string host = "127.0.0.1:" + std::to_string(port);
        return R"({"cloud":false,"host":")" + host + R"(","server":"https://)" + host + R"(/","status":"found"})";
    }
    // Tells apart the names that share the one fake, in the order the requests were recorded. A
    // request without a Host header gives an empty string.
    std::vector<std::string> hosts_asked(std::string_view path) {
        std::vector<std::string> out;
        for (const auto& r : fake.requests_to(path)) out.push_back(r.header("Host").value_or(""));
        return out;
    }

    // The autodiscover answer of each host, set by the test.
    void autodiscover(FakeReply first, FakeReply second) {
        // Any host not starting with "autodiscover." gets the second reply. The replies are
        // captured by copy because the route outlives this call.
        fake.route("GET", "/autodiscover/autodiscover.json", [first, second](const RecordedRequest& r) {
            return r.header("Host").value_or("").starts_with("autodiscover.") ? first : second;
        });
    }

    Runtime rt{2, 1};
    test::TempDir dir;
    FakeVarneloServer fake;
    gate::ProbeOptions options;
};

TEST_F(ServerChoiceTest, CheckGivesEachStatusWordAgainstRealPeers) {
    const std::string port = std::to_string(fake.port());
    // A refusal to an anonymous caller still counts as found: the JSON error shows that the path
    // exists.
    fake.reply("GET", "/api/app/bootstrap", FakeReply(401, R"({"error":"login"})"));
    EXPECT_EQ(check("127.0.0.1:" + port), found(fake.port()));

    // Three things at once: a 403, a body of 20002 bytes, and a JSON content type in mixed case
    // with a +JSON suffix.
    FakeReply big(403, "[" + std::string(20000, ' ') + "]");
    big.content_type = "application/problem+JSON";
    fake.reply("GET", "/api/app/bootstrap", big);
    EXPECT_EQ(check("https://127.0.0.1:" + port + "/"), found(fake.port())) << "a long answer keeps its status";

    // Status 200 alone is not enough. A web page at this path means that something answers there,
    // but without the expected interface.
    FakeReply html(200, "<!doctype html><title>Webmail</title>");
    html.content_type = "text/html";
    fake.reply("GET", "/api/app/bootstrap", html);
    const std::string host = R"("host":"127.0.0.1:)" + port + "\"";
    EXPECT_EQ(check("127.0.0.1:" + port), "{" + host + R"(,"status":"too_old"})");
    fake.reply("GET", "/api/app/bootstrap", FakeReply(404, R"({"error":"not_found"})"));
    EXPECT_EQ(check("127.0.0.1:" + port), "{" + host + R"(,"status":"too_old"})");

    // Redirects are followed to https, at most two of them.
    fake.reply("GET", "/api/app/bootstrap", FakeReply(302, "", {{"Location", "/eins"}}));
    // Two hops, bootstrap to /eins to /zwei, are within the limit, and the last answer decides.
    fake.reply("GET", "/eins", FakeReply(302, "", {{"Location", "/zwei"}}));
    fake.reply("GET", "/zwei", FakeReply(200, "{}"));
    EXPECT_EQ(check("127.0.0.1:" + port), found(fake.port()));
    // Now /zwei redirects as well. /drei would answer 200, so a third hop would show up as found;
    // instead the check ends as too_old and /drei is never requested.
    fake.reply("GET", "/zwei", FakeReply(302, "", {{"Location", "/drei"}}));
    fake.reply("GET", "/drei", FakeReply(200, "{}"));
    EXPECT_EQ(check("127.0.0.1:" + port), "{" + host + R"(,"status":"too_old"})");
    EXPECT_TRUE(fake.requests_to("/drei").empty());
    for (const auto& r : fake.requests_to("/api/app/bootstrap")) EXPECT_EQ(r.header("Accept"), "application/json");

    UntrustedTlsServer untrusted(dir.path());
    ASSERT_NE(untrusted.port(), 0);
    EXPECT_EQ(check("127.0.0.1:" + std::to_string(untrusted.port())),
              R"({"host":"127.0.0.1:)" + std::to_string(untrusted.port()) + R"(","status":"certificate"})");

    ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    EXPECT_EQ(check("127.0.0.1:" + std::to_string(closed.port())),
              R"({"host":"127.0.0.1:)" + std::to_string(closed.port()) + R"(","status":"unreachable"})");

    // A plain http address is turned down as input, so the answer carries no host.
    EXPECT_EQ(check("http://127.0.0.1:" + port), R"({"status":"invalid"})");
}

TEST_F(ServerChoiceTest, OneTimeLimitCoversTheRedirectsFollowed) {
    // Each hop keeps well within the limit (on the clock the test moves while the hop is held); the
    // three together do not.
    auto clock = std::make_shared<platform::TestSteadyClock>();
    // Limit and clock must be in place before the check starts, since it reads options from
    // another thread.
    options.total_limit = std::chrono::milliseconds(1500);
    options.clock = clock;
    test::HeldReply hops[] = {test::HeldReply(FakeReply(302, "", {{"Location", "/eins"}})),
                              test::HeldReply(FakeReply(302, "", {{"Location", "/zwei"}})),
                              test::HeldReply(FakeReply(200, "{}"))};
    fake.route("GET", "/api/app/bootstrap", hops[0].route());
    fake.route("GET", "/eins", hops[1].route());
    fake.route("GET", "/zwei", hops[2].route());
    const std::string port = std::to_string(fake.port());
    // check() blocks until the command is done, so it runs on its own thread while this one moves
    // the clock and releases the hops.
    auto checked = std::async(std::launch::async, [&] { return check("127.0.0.1:" + port); });
    for (auto& hop : hops) {
        // The clock moves only once the request has arrived, so the 600 ms fall within that hop.
        // The sums are 600, 1200 and 1800 ms: the first two stay under 1500, the third passes it.
        // A limit counted afresh for each hop would never run out.
        hop.wait_arrived();
        clock->advance(std::chrono::milliseconds(600));
        // The last answer stays held: the limit, not the answer, ends the check.
        if (&hop != &hops[2]) hop.release();
    }
    EXPECT_EQ(checked.get(), R"({"host":"127.0.0.1:)" + port + R"(","status":"unreachable"})");
}

TEST_F(ServerChoiceTest, FindAsksTheBuiltInServerThenTheAutodiscoverHosts) {
    const std::string domain = test::kFakeMailDomain;
    const std::string default_host = test::default_server_host();
    autodiscover(FakeReply(404, "{}"), FakeReply(404, "{}"));

    // The built-in server knows the domain: it is the answer, untested.
    fake.reply("GET", "/api/app/discover", FakeReply(200, R"({"found":true})"));
    // The input has outer spaces, two @ signs, capitals and a trailing dot. The part after the
    // last @ counts, and the query checked below must hold the plain domain.
    EXPECT_EQ(find(" a@b@Firma.Example. "), R"({"cloud":true,"host":")" + default_host + R"(","server":")" +
                                                gate::default_server_url().href() + R"(","status":"found"})");
    ASSERT_EQ(fake.requests_to("/api/app/discover").size(), 1u);
    EXPECT_EQ(fake.requests_to("/api/app/discover")[0].target, "/api/app/discover?domain=" + domain);
    EXPECT_EQ(hosts_asked("/api/app/discover"), std::vector<std::string>{default_host});
    EXPECT_TRUE(fake.requests_to("/autodiscover/autodiscover.json").empty());
    EXPECT_TRUE(fake.requests_to("/api/app/bootstrap").empty());

    struct Case {
        FakeReply discovery;
        const char* reason;
    };
    // The reason comes from the built-in server's answer, as both autodiscover hosts say 404
    // throughout. A 500 is not believed even though its body says found, and a body padded by
    // 17000 characters is not accepted either, unlike the long bootstrap answer, where the status
    // is enough.
    std::vector<Case> nothing{{FakeReply(429, "{}"), "throttled"},
                              {FakeReply(200, R"({"found":false})"), "none"},
                              {FakeReply(500, R"({"found":true})"), "unreachable"},
                              {FakeReply(200, R"({"found":true,"pad":")" + std::string(17000, 'x') + "\"}"),
                               "unreachable"}};
    for (const Case& c : nothing) {
        // Clears the record so that the hosts compared below belong to this case alone.
        fake.clear_requests();
        fake.reply("GET", "/api/app/discover", c.discovery);
        EXPECT_EQ(find("anna@" + domain), std::string(R"({"reason":")") + c.reason + R"(","status":"none"})");
        EXPECT_EQ(hosts_asked("/autodiscover/autodiscover.json"),
                  (std::vector<std::string>{"autodiscover." + domain, "varnelomail." + domain}));
    }

    // The first autodiscover answer that names one of ours gives the candidate, which is then checked.
    const std::string self = "https://127.0.0.1:" + std::to_string(fake.port());
    fake.reply("GET", "/api/app/bootstrap", FakeReply(200, R"({"user":"anna"})"));
    fake.reply("GET", "/api/app/discover", FakeReply(200, R"({"found":false})"));
    // A usable body under the wrong content type; despite the variable's name it is sent as
    // text/plain.
    FakeReply html(200, R"({"Protocol":"varnelomail","Url":")" + self + R"("})");
    html.content_type = "text/plain";
    struct Pair {
        FakeReply first, second;
        std::vector<std::string> asked;
    };
    // The first pair shows that the protocol name is compared without regard to case, so the
    // second host is not asked. In the others the first answer is passed over, for a URL with a
    // path, a content type that is not JSON, and a protocol name that merely begins like ours, and
    // the second host supplies the candidate.
    std::vector<Pair> pairs{
        {FakeReply(200, R"({"Protocol":"VarneloMail","Url":")" + self + R"("})"), FakeReply(404, "{}"),
         {"autodiscover." + domain}},
        {FakeReply(200, R"({"Protocol":"varnelomail","Url":")" + self + R"(/webmail"})"),
         FakeReply(200, R"({"Protocol":"varnelomail","Url":")" + self + R"("})"),
         {"autodiscover." + domain, "varnelomail." + domain}},
        {html, FakeReply(200, R"({"Protocol":"varnelomail","Url":")" + self + R"("})"),
         {"autodiscover." + domain, "varnelomail." + domain}},
        {FakeReply(200, R"({"Protocol":"varnelomail2","Url":")" + self + R"("})"),
         FakeReply(200, R"({"Protocol":"varnelomail","Url":")" + self + R"("})"),
         {"autodiscover." + domain, "varnelomail." + domain}},
    };
    for (const Pair& p : pairs) {
        fake.clear_requests();
        autodiscover(p.first, p.second);
        EXPECT_EQ(find("anna@" + domain), found(fake.port()));
        EXPECT_EQ(hosts_asked("/autodiscover/autodiscover.json"), p.asked);
        // A single bootstrap request shows that an answer passed over is not probed on the way to
        // the accepted one.
        EXPECT_EQ(fake.requests_to("/api/app/bootstrap").size(), 1u);
    }

    // An IP address is fine as a typed server but not as a mail domain.
    EXPECT_EQ(find("anna@10.0.0.1"), R"({"status":"invalid"})");
}

TEST_F(ServerChoiceTest, AFixedServerAnswersManagedWithoutARequest) {
    Policies policies;
    policies.server_url = "https://mail.firma.example/";
    // The fake would answer found, so a lookup that ignored the policy would change the result as
    // well as leave a request behind.
    fake.reply("GET", "/api/app/discover", FakeReply(200, R"({"found":true})"));
    EXPECT_EQ(check("127.0.0.1:" + std::to_string(fake.port()), policies), R"({"status":"managed"})");
    EXPECT_EQ(find("anna@firma.example", policies), R"({"status":"managed"})");
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace vn
