// OAuth sign-in and token refresh against peers of the test's own: a TLS fake whose authorize endpoint
// redirects to the loopback listener and whose token endpoint answers, a real HTTP client in the browser's
// place, and raw sockets for the listener's edge cases.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "bridge/oauth.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "platform/credentials.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/ext_accounts.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"
#include "gate/http_client.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "fakes/oauth_provider.h"

using namespace std::chrono_literals;
using vn::FormPairs;
using vn::Tokens;
using vn::bridge::OAuthProvider;
using vn::bridge::OAuthSetup;
using vn::test::FakeReply;
using vn::test::FakeVarneloServer;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::string pair_value(const FormPairs& pairs, const std::string& name) {
    for (const auto& [n, v] : pairs)
        if (n == name) return v;
    return "<missing>";
}

std::vector<std::string> pair_names(const FormPairs& pairs) {
    std::vector<std::string> names;
    for (const auto& p : pairs) names.push_back(p.first);
    return names;
}

// ---- values that need no peer ----

TEST(OAuthValues, ProvidersAreBuiltInAndOnlyMicrosoftCanSignIn) {
    auto ms = vn::bridge::oauth_provider("microsoft");
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->redirect_host, "localhost");
    // A client id only when the build registered one; the placeholder of zeros is none.
    if (ms->client_id) {
        EXPECT_EQ(ms->client_id->size(), 36u);
        EXPECT_NE(*ms->client_id, "00000000-0000-0000-0000-000000000000");
    }
    EXPECT_TRUE(ms->token_endpoint.starts_with("https://"));
    EXPECT_TRUE(ms->token_endpoint.ends_with("/common/oauth2/v2.0/token"));
    EXPECT_TRUE(ms->authorize_endpoint.ends_with("/common/oauth2/v2.0/authorize"));
    EXPECT_TRUE(ms->scope.starts_with("offline_access openid email "));
    auto google = vn::bridge::oauth_provider("google");
    ASSERT_TRUE(google);
    EXPECT_FALSE(google->client_id);
    EXPECT_EQ(google->redirect_host, "127.0.0.1");
    for (auto kind : {"Microsoft", "other", "", "gmx"}) EXPECT_FALSE(vn::bridge::oauth_provider(kind)) << kind;
}

TEST(OAuthValues, AClientIdOfTheBuildIsUsableOnlyWhenItIsNoPlaceholder) {
    struct Case {
        const char* setting;
        bool usable;
    };
    for (const Case& c : {Case{"", false}, Case{"00000000-0000-0000-0000-000000000000", false}, Case{"0", false},
                          Case{"3f2b8c1e-5d4a-4e7b-9c60-1a2b3c4d5e6f", true}, Case{"id-1", true}})
        EXPECT_EQ(vn::bridge::usable_client_id(c.setting).has_value(), c.usable) << c.setting;
}

TEST(OAuthValues, PkceVerifierChallengeAndRedirectUri) {
    // RFC 7636, appendix B.
    EXPECT_EQ(vn::bridge::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto a = vn::bridge::make_pkce_verifier(), b = vn::bridge::make_pkce_verifier();
    EXPECT_EQ(a.size(), 43u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(vn::bridge::oauth_redirect_uri("localhost", 4711), "http://localhost:4711");
    EXPECT_EQ(vn::bridge::oauth_redirect_uri("127.0.0.1", 4711), "http://127.0.0.1:4711/");
}

TEST(OAuthValues, AuthorizationUrlHasThePairsInOrderFormEncoded) {
    OAuthProvider p{"https://auth.test/authorize", "https://auth.test/token", "", "localhost", "id-1", std::nullopt};
    EXPECT_EQ(vn::bridge::oauth_authorization_url(p, "openid email https://x.test/A.B", "http://localhost:9",
                                                  "st~1", "ch"),
              "https://auth.test/authorize?client_id=id-1&response_type=code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A9&scope=openid+email+https%3A%2F%2Fx.test%2FA.B"
              "&state=st%7E1&code_challenge=ch&code_challenge_method=S256&access_type=offline&prompt=consent");
}

TEST(OAuthValues, TokenAnswers) {
    struct Case {
        const char* answer;
        std::optional<std::string> previous;
        std::optional<Tokens> tokens;
        const char* error;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":"r","expires_in":3600})", {}, Tokens{"a", "r", kNow + 3540}, ""},
        {R"({"access_token":"a","refresh_token":"r"})", {}, Tokens{"a", "r", kNow + 3540}, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":"60"})", {}, Tokens{"a", "r", kNow + 3540}, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":1.5})", {}, Tokens{"a", "r", kNow + 3540}, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":-100})", {}, Tokens{"a", "r", kNow - 160}, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})", {}, Tokens{"a", "r", max}, ""},
        {R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})", {}, Tokens{"a", "r", kNow + 3540}, ""},
        {R"({"access_token":"a","expires_in":10})", "old", Tokens{"a", "old", kNow - 50}, ""},
        {R"({"access_token":"a","refresh_token":"new"})", "old", Tokens{"a", "new", kNow + 3540}, ""},
        {R"({"access_token":"a","refresh_token":null})", {}, {}, "refresh_token"},
        {R"({"refresh_token":"r"})", "old", {}, "access_token"},
        {R"({"access_token":5,"refresh_token":"r"})", {}, {}, "access_token"},
        {R"([1])", "old", {}, "access_token"},
    };
    for (const auto& c : cases) {
        auto answer = vn::parse_json(std::string_view(c.answer));
        ASSERT_TRUE(answer) << c.answer;
        auto got = vn::bridge::parse_token_response(*answer, c.previous, kNow);
        if (c.tokens) {
            ASSERT_TRUE(got) << c.answer << ": " << got.error().text();
            EXPECT_EQ(*got, *c.tokens) << c.answer;
        } else {
            ASSERT_FALSE(got) << c.answer;
            EXPECT_EQ(got.error().code, c.error) << c.answer;
            EXPECT_TRUE(got.error().is(vn::ErrorKind::invalid)) << c.answer;
        }
    }
}

TEST(OAuthValues, AddressFromIdToken) {
    const std::string claims_email = R"({"email":"a@b.example","preferred_username":"p@b.example"})";
    const std::string payload = vn::base64url_encode(claims_email);
    struct Case {
        std::string token;
        std::optional<std::string> email;
    };
    const Case cases[] = {
        {vn::test::make_id_token(claims_email), "a@b.example"},
        {"x." + payload, "a@b.example"},  // no second dot: to the end
        {vn::test::make_id_token(R"({"preferred_username":"p@b.example"})"), "p@b.example"},
        {vn::test::make_id_token(R"({"email":null,"preferred_username":"p@b.example"})"), std::nullopt},
        {vn::test::make_id_token(R"({"email":7})"), std::nullopt},
        {vn::test::make_id_token(R"({"preferred_username":["p"]})"), std::nullopt},
        {vn::test::make_id_token(R"(["a@b.example"])"), std::nullopt},
        {vn::test::make_id_token("not json"), std::nullopt},
        {"x." + vn::base64url_encode(std::string(R"({"email":"a@b.example"})")) + "=.s", std::nullopt},  // padding
        {"x." + payload + "!.s", std::nullopt},
        {payload, std::nullopt},  // no dot at all
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vn::bridge::email_from_id_token(c.token), c.email) << c.token;
}

// ---- the loopback listener ----

// A client in the browser's place: connects, sends the bytes, reads until the listener closes.
std::string exchange(int family, std::uint16_t port, const std::string& request) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return "<socket>";
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return "<connect>";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, std::size_t(n));
    ::close(fd);
    return answer;
}

TEST(OAuthListener, BindsLoopbackOnlyOnOnePort) {
    auto plain = vn::bridge::bind_oauth_listener("127.0.0.1");
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->v6(), -1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(plain->v4(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(a.sin_port), plain->port());
    EXPECT_NE(plain->port(), 0);

    auto local = vn::bridge::bind_oauth_listener("localhost");
    ASSERT_TRUE(local) << local.error().text();
    if (local->v6() >= 0) {
        sockaddr_in6 b{};
        len = sizeof b;
        ASSERT_EQ(::getsockname(local->v6(), reinterpret_cast<sockaddr*>(&b), &len), 0);
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&b.sin6_addr));
        EXPECT_EQ(ntohs(b.sin6_port), local->port());
    }
}

TEST(OAuthListener, FirstRequestWithStateEndsTheWait) {
    struct Case {
        std::string line;
        std::string code;   // expected code, or empty for an error
        std::string error;  // code of the error
        std::string message = {};
    };
    const Case cases[] = {
        {"GET /?code=c%2B1+x&state=S HTTP/1.1", "c+1 x", ""},
        {"GET /?state=S&code=c1&code=c2 HTTP/1.1", "c1", ""},
        {"GET /?code=c1&state=S&error=access_denied HTTP/1.1", "", "provider", "access_denied"},
        {"GET /?code=c1&state=T HTTP/1.1", "", "state"},
        {"GET /?code=c1&state=S&state=T HTTP/1.1", "c1", ""},
        {"GET /?code=c1&xstate=S HTTP/1.1", "", "state"},
        {"GET /?state=S HTTP/1.1", "", "code"},
        {"/?code=c1&state=S", "", "unverstaendlich"},
    };
    for (const auto& c : cases) {
        auto listener = vn::bridge::bind_oauth_listener("127.0.0.1");
        ASSERT_TRUE(listener);
        auto port = listener->port();
        std::string answer;
        std::thread browser([&] { answer = exchange(AF_INET, port, c.line + "\r\nHost: x\r\n\r\n"); });
        auto got = vn::bridge::oauth_listener_task(std::move(*listener), "S");
        browser.join();
        EXPECT_EQ(answer, vn::bridge::kOAuthDonePage) << c.line;
        if (!c.code.empty()) {
            ASSERT_TRUE(got) << c.line << ": " << got.error().text();
            EXPECT_EQ(*got, c.code);
        } else {
            ASSERT_FALSE(got) << c.line;
            EXPECT_EQ(got.error().code, c.error) << c.line;
            EXPECT_EQ(got.error().message, c.message) << c.line;
            // The provider's answer says no; the other failures are redirects that do not read.
            EXPECT_EQ(got.error().kind, c.error == "provider" ? vn::ErrorKind::refused : vn::ErrorKind::invalid) << c.line;
        }
    }
}

TEST(OAuthListener, RequestsWithoutStateGetNoAnswerAndTheWaitGoesOn) {
    auto listener = vn::bridge::bind_oauth_listener("localhost");
    ASSERT_TRUE(listener);
    auto port = listener->port();
    bool v6 = listener->v6() >= 0;
    std::string favicon, early, redirect;
    std::thread browser([&] {
        favicon = exchange(AF_INET, port, "GET /favicon.ico HTTP/1.1\r\nReferer: /?state=S\r\n\r\n");
        early = exchange(AF_INET, port, "");  // connects and closes at once
        redirect = exchange(v6 ? AF_INET6 : AF_INET, port, "GET /?state=S&code=k HTTP/1.1\r\n\r\n");
    });
    auto got = vn::bridge::oauth_listener_task(std::move(*listener), "S");
    browser.join();
    EXPECT_EQ(favicon, "") << "no answer to a request without state in its first line";
    EXPECT_EQ(early, "");
    EXPECT_EQ(redirect, vn::bridge::kOAuthDonePage);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, "k");
}

TEST(OAuthListener, DoneAnswerIsTheFixedPageAndTheDeadlineEndsTheWait) {
    const std::string_view page = vn::bridge::kOAuthDonePage;
    auto split = page.find("\r\n\r\n");
    ASSERT_NE(split, std::string_view::npos);
    EXPECT_EQ(page.substr(0, split + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
              "Content-Length: 264\r\n\r\n");
    EXPECT_EQ(page.substr(split + 4),
              "<!doctype html><meta charset=utf-8><title>Varnelo Mail</title>"
              "<body style=\"font:16px system-ui;text-align:center;margin-top:20vh\">"
              "<h1 style=\"font-size:20px\">Anmeldung abgeschlossen</h1>"
              "<p>Sie können dieses Fenster schließen und zu Varnelo Mail zurückkehren.</p>");
    EXPECT_EQ(page.size() - split - 4, 264u);

    auto listener = vn::bridge::bind_oauth_listener("localhost");
    ASSERT_TRUE(listener);
    auto got = vn::bridge::oauth_listener_task(std::move(*listener), "S", {.wait = 0ms, .read = 5000ms, .clock = nullptr});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "timeout");
}

// ---- token requests and the whole sign-in against the fake provider ----

using vn::test::FakeOAuthProvider;
using vn::test::FollowingBrowser;

class OAuthFlow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.ok()) << fake.error();
        clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
        setup.provider = [this](std::string_view kind) -> std::optional<OAuthProvider> {
            if (kind == "microsoft") return provider;
            return vn::bridge::oauth_provider(kind);
        };
        setup.token_client.ca_file = fake.ca_file();
        setup.clock = clock;
    }

    std::shared_ptr<FollowingBrowser> browser() { return std::make_shared<FollowingBrowser>(fake.ca_file()); }
    void token_reply(FakeReply reply) { fake.set_token_reply(std::move(reply)); }
    FormPairs token_form(std::size_t i = 0) {
        auto forms = fake.token_forms();
        return i < forms.size() ? forms[i] : FormPairs{};
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return vn::block_on(runtime, std::move(task));
    }

    FakeOAuthProvider fake;
    FakeVarneloServer& server = fake.server();
    vn::Runtime runtime{2, 2};
    std::shared_ptr<vn::platform::TestClock> clock = std::make_shared<vn::platform::TestClock>();
    OAuthProvider provider = fake.provider();
    OAuthSetup setup;
};

TEST_F(OAuthFlow, SignInThroughTheBrowserExchangesTheCodeWithThePkceVerifier) {
    auto browser = this->browser();
    auto got = run(vn::bridge::run_oauth_authorization(runtime, "microsoft", std::nullopt, browser, setup));
    browser->join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->email, "kim@b.example");
    EXPECT_EQ(got->tokens, (Tokens{"access-1", "refresh-1", kNow + 3540}));
    EXPECT_EQ(browser->page(), vn::bridge::kOAuthDonePage.substr(vn::bridge::kOAuthDonePage.find("\r\n\r\n") + 4));

    auto queries = fake.authorize_queries();
    ASSERT_EQ(queries.size(), 1u);
    const auto& query = queries[0];
    EXPECT_EQ(pair_names(query), (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope", "state",
                                                           "code_challenge", "code_challenge_method", "access_type",
                                                           "prompt"}));
    EXPECT_EQ(pair_value(query, "client_id"), "client-1");
    EXPECT_EQ(pair_value(query, "scope"), "offline_access openid email");
    EXPECT_TRUE(pair_value(query, "redirect_uri").starts_with("http://localhost:"));
    EXPECT_EQ(pair_value(query, "access_type"), "offline");
    EXPECT_EQ(pair_value(query, "prompt"), "consent");
    EXPECT_EQ(pair_value(query, "state").size(), 43u);

    auto form = token_form();
    EXPECT_EQ(pair_names(form), (std::vector<std::string>{"grant_type", "code", "redirect_uri", "code_verifier", "client_id"}));
    EXPECT_EQ(pair_value(form, "grant_type"), "authorization_code");
    EXPECT_EQ(pair_value(form, "code"), FakeOAuthProvider::kCode);
    EXPECT_EQ(pair_value(form, "redirect_uri"), pair_value(query, "redirect_uri"));
    EXPECT_EQ(vn::bridge::pkce_challenge(pair_value(form, "code_verifier")), pair_value(query, "code_challenge"));
    EXPECT_NE(pair_value(form, "code_verifier"), pair_value(query, "state"));
    EXPECT_EQ(server.requests_to("/token")[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(OAuthFlow, SignInFailures) {
    // A provider without a client id, or none at all, fails before a port is bound or the browser opens.
    for (auto kind : {"google", "other"}) {
        auto browser = this->browser();
        auto got = run(vn::bridge::run_oauth_authorization(runtime, kind, std::nullopt, browser, setup));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, "nicht eingerichtet");
        EXPECT_TRUE(browser->urls().empty());
    }
    {  // a redirect with another state ends the wait; no code is exchanged
        fake.set_redirect_state("forged");
        auto browser = this->browser();
        auto got = run(vn::bridge::run_oauth_authorization(runtime, "microsoft", std::nullopt, browser, setup));
        browser->join();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, "state");
        EXPECT_EQ(browser->page().size(), 264u) << "the page is shown whatever follows";
        EXPECT_TRUE(server.requests_to("/token").empty());
        fake.set_redirect_state("");
    }
    {  // no redirect within the limit
        setup.listener.wait = 0ms;
        auto got = run(vn::bridge::run_oauth_authorization(runtime, "microsoft", std::nullopt, nullptr, setup));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, "timeout");
        setup.listener.wait = 300s;
    }
    // Token answers the sign-in cannot use.
    const std::pair<std::string, std::string> answers[] = {
        {FakeOAuthProvider::token_answer("r", R"({"email":null,"preferred_username":"p@b.example"})"), "Adresse fehlt"},
        {R"({"access_token":"a","refresh_token":"r"})", "Adresse fehlt"},
        {FakeOAuthProvider::token_answer(std::nullopt), "refresh_token"},
    };
    for (const auto& [answer, error] : answers) {
        token_reply(FakeReply(200, answer));
        auto browser = this->browser();
        auto got = run(vn::bridge::run_oauth_authorization(runtime, "microsoft", "scope-x", browser, setup));
        browser->join();
        ASSERT_FALSE(got) << answer;
        EXPECT_EQ(got.error().code, error) << answer;
    }
}

TEST_F(OAuthFlow, TokenRequestAnswersAndTransport) {
    provider.client_secret = "secret-1";
    struct Case {
        FakeReply reply;
        std::string error;  // empty: success
        std::string message = {};
    };
    const Case cases[] = {
        {FakeReply(200, R"({"access_token":"a"})"), ""},
        {FakeReply(400, R"({"error":"invalid_grant","error_description":"x"})"), "token", "invalid_grant"},
        {FakeReply(401, R"({"error":""})"), "token", ""},
        {FakeReply(400, R"({"error":5})"), "token", ""},
        {FakeReply(500, R"([])"), "token", ""},
        {FakeReply(200, R"({"access_token":"secret-token-123)"), "unverstaendliche Antwort"},
        {FakeReply(400, "<html>secret-token-123</html>"), "unverstaendliche Antwort"},
    };
    for (const auto& c : cases) {
        token_reply(c.reply);
        server.clear_requests();
        auto got = run(vn::bridge::request_tokens(provider, {{"grant_type", "refresh_token"}, {"refresh_token", "r 1"}},
                                                  setup.token_client));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.reply.body << ": " << got.error().text();
            EXPECT_EQ(vn::json_string(*got, "access_token"), "a");
        } else {
            ASSERT_FALSE(got) << c.reply.body;
            EXPECT_EQ(got.error().code, c.error) << c.reply.body;
            EXPECT_EQ(got.error().message, c.message) << c.reply.body;
            EXPECT_EQ(got.error().text().find("secret-token"), std::string::npos);
        }
        EXPECT_EQ(server.requests_to("/token").at(0).body,
                  "grant_type=refresh_token&refresh_token=r+1&client_id=client-1&client_secret=secret-1");
    }

    // Without the test CA the fake's certificate is not trusted: TLS is verified.
    server.clear_requests();
    auto untrusted = run(vn::bridge::request_tokens(provider, {}, {}));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().code, vn::gate::http_error::tls);

    // Codes never go over a plain connection, and nothing goes without a client id.
    auto plain = provider;
    plain.token_endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/token";
    auto refused = run(vn::bridge::request_tokens(plain, {}, setup.token_client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "token_endpoint");
    EXPECT_TRUE(refused.error().is(vn::ErrorKind::invalid));
    auto no_id = provider;
    no_id.client_id.reset();
    auto none = run(vn::bridge::request_tokens(no_id, {}, setup.token_client));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "client_id");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(OAuthFlow, StalledTokenEndpointEndsAtTheLimit) {
    vn::test::HeldReply held(FakeReply(200, R"({"access_token":"a"})"));
    server.route("POST", "/token", held.route());
    auto limits = std::make_shared<vn::platform::TestSteadyClock>();
    setup.token_client.limit = 200ms;
    setup.token_client.clock = limits;
    auto asked = std::async(std::launch::async, [&] { return run(vn::bridge::request_tokens(provider, {}, setup.token_client)); });
    held.wait_arrived();
    ASSERT_TRUE(limits->advance_once_waited(200ms));
    auto got = asked.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, vn::gate::http_error::timeout);
    held.release();
}

// Records what a refresh stores.
class RecordingWriter final : public vn::bridge::AccountWriter {
public:
    asio::awaitable<vn::Status> update_account(vn::Account account) override {
        saved.push_back(std::move(account));
        co_return vn::ok();
    }
    std::vector<vn::Account> saved;
};

TEST_F(OAuthFlow, RefreshOnlyWhenExpiredAndKeepTheRefreshToken) {
    RecordingWriter writer;
    vn::Account account;
    account.id = "ext:1";
    account.kind = "microsoft";
    account.email = "kim@b.example";

    // Without tokens the password is used: no token at all.
    auto none = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // Valid until one second before expiry.
    account.oauth = Tokens{"old-access", "old-refresh", kNow + 1};
    auto kept = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "old-access");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(writer.saved.empty());

    // A failed refresh leaves the account as it was.
    clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 1)));
    token_reply(FakeReply(400, R"({"error":"invalid_grant"})"));
    auto failed = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "invalid_grant");
    EXPECT_EQ(account.oauth, (Tokens{"old-access", "old-refresh", kNow + 1}));
    EXPECT_TRUE(writer.saved.empty());

    // At the expiry second it is refreshed; an answer without a refresh token keeps the stored one.
    server.clear_requests();
    token_reply(FakeReply(200, R"({"access_token":"new-access","expires_in":600})"));
    auto fresh = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(*fresh, "new-access");
    const Tokens expected{"new-access", "old-refresh", kNow + 1 + 540};
    EXPECT_EQ(account.oauth, expected);
    ASSERT_EQ(writer.saved.size(), 1u);
    EXPECT_EQ(writer.saved[0], account);
    auto form = token_form();
    EXPECT_EQ(pair_names(form), (std::vector<std::string>{"grant_type", "refresh_token", "client_id"}));
    EXPECT_EQ(pair_value(form, "grant_type"), "refresh_token");
    EXPECT_EQ(pair_value(form, "refresh_token"), "old-refresh");

    // An account whose kind has no provider cannot be refreshed.
    account.kind = "gmx";
    account.oauth->expires = kNow;
    auto unknown = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "Anbieter unbekannt");
}

}  // namespace

namespace {

// The refresh against a real store: what it writes is the stored record's new content, never a new record.
TEST_F(OAuthFlow, RefreshedTokensGoOnlyOverAStoredAccountAndOnlyOnceWritten) {
    vn::test::TempDir dir;
    vn::store::set_process_vault(
        std::make_shared<vn::store::Vault>(std::make_shared<vn::platform::MemoryCredentialStore>()));
    auto opened = vn::store::open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().text();
    vn::store::OfflineStore& store = **opened;
    EXPECT_TRUE(vn::store::activate_store_account(store, "k1"));
    vn::Account account;
    account.id = "ext:1";
    account.kind = "microsoft";
    account.email = "kim@b.example";
    account.oauth = Tokens{"old-access", "old-refresh", kNow};
    ASSERT_TRUE(vn::store::save_ext_account(store, account));
    vn::bridge::StoreAccountWriter writer(store);
    auto stored_tokens = [&store]() -> std::optional<Tokens> {
        auto accounts = vn::store::load_ext_accounts(store);
        if (accounts.empty()) return std::nullopt;
        return accounts.front().oauth;
    };

    // Removed while the provider answers: not written back, and the new token is not used.
    {
        vn::test::HeldReply held(FakeReply(200, R"({"access_token":"new-access"})"));
        server.route("POST", "/token", held.route());
        auto pending = vn::start_on(runtime, vn::bridge::refresh_account_tokens(writer, account, setup));
        held.wait_arrived();
        EXPECT_TRUE(vn::store::delete_ext_account(store, "ext:1"));
        held.release();
        auto refreshed = pending.get();
        ASSERT_FALSE(refreshed);
        EXPECT_EQ(refreshed.error().code, "Konto nicht mehr vorhanden");
        EXPECT_FALSE(stored_tokens()) << "the removed account came back";
        EXPECT_EQ(account.oauth->access, "old-access");
    }

    // A write the store refuses fails the refresh; the record and the account stay as they were.
    ASSERT_TRUE(vn::store::save_ext_account(store, account));
    token_reply(FakeReply(200, R"({"access_token":"new-access"})"));
    ASSERT_TRUE(store.connection.lock()->run(
        "create trigger refuse before update on ext_accounts begin select raise(abort, 'voll'); end"));
    auto refused = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "Speicher");
    EXPECT_EQ(stored_tokens(), account.oauth);
    EXPECT_EQ(account.oauth->access, "old-access");

    // Written: the record holds the new tokens.
    ASSERT_TRUE(store.connection.lock()->run("drop trigger refuse"));
    auto fresh = run(vn::bridge::refresh_account_tokens(writer, account, setup));
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(*fresh, "new-access");
    EXPECT_EQ(stored_tokens(), account.oauth);
}

}  // namespace
