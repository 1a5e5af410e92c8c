// The OAuth sign-in command against the test's own peers: the fake provider (authorize redirect and TLS
// token endpoint), a browser stand-in that follows the redirect, and scripted IMAP and SMTP servers that
// take XOAUTH2, reached under the preset's host names through the test's resolver and certificates.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/commands.h"
#include "bridge/account_commands.h"
#include "bridge/imap_session.h"
#include "bridge/private_accounts.h"
#include "bridge/smtp.h"
#include "common/encoding.h"
#include "fakes/oauth_provider.h"
#include "peers/script_server.h"
#include "peers/test_ca.h"
#include "store/accounts.h"
#include "store/ext_accounts.h"

namespace vn::test {
namespace {

constexpr const char* kAddress = "kim@b.example";  // the fake's id_token
constexpr const char* kImapHost = "outlook.office365.com";
constexpr const char* kSmtpHost = "smtp.office365.com";

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The IMAP side of the account test: XOAUTH2, then LOGOUT.
std::vector<Step> imap_script(const std::string& verdict) {
    // The reads take the AUTHENTICATE line, the token line that the bare "+" asks for, and LOGOUT.
    // The verdict must carry the tag a1 and the goodbye a2, as the client numbers its commands in
    // that order.
    return {Step::send("* OK ready\r\n"), Step::read(), Step::send("+\r\n"), Step::read(), Step::send(verdict),
            Step::read(), Step::send("* BYE\r\na2 OK bye\r\n"), Step::close()};
}

// The SMTP side on the submission port: STARTTLS, AUTH XOAUTH2, QUIT.
std::vector<Step> smtp_script() {
    // The reads take EHLO, STARTTLS, the EHLO repeated under TLS, AUTH and QUIT. AUTH is offered
    // only in the second EHLO answer, after the switch to TLS.
    return {Step::send("220 hi\r\n"),   Step::read(), Step::send("250-hi\r\n250-STARTTLS\r\n250 AUTH XOAUTH2\r\n"),
            Step::read(),               Step::send("220 go\r\n"), Step::tls(), Step::read(),
            Step::send("250-hi\r\n250 AUTH XOAUTH2\r\n"), Step::read(), Step::send("235 ok\r\n"), Step::read(),
            Step::send("221 bye\r\n"),  Step::close()};
}

// Runs the real sign-in command with its outside ends exchanged: setup_ leads to the fake
// provider, browser_ follows the redirect, and the options from reach() lead to the scripted mail
// servers.
class SignIn : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        TestCa::trusted();
        ASSERT_TRUE(fake_.ok()) << fake_.error();
        EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
        // Only the exact kind "microsoft" is redirected to the fake; any other kind gets the
        // built-in lookup, so unknown kinds behave as in the program.
        setup_.provider = [this](std::string_view kind) -> std::optional<bridge::OAuthProvider> {
            if (kind == "microsoft") return fake_.provider();
            return bridge::oauth_provider(kind);
        };
        // The token endpoint speaks TLS with the fake's own certificate, so the token client needs
        // that CA file, as does the browser.
        setup_.token_client.ca_file = fake_.ca_file();
        browser_ = std::make_shared<FollowingBrowser>(fake_.ca_file());
        install_desktop_hooks(*state_, browser_);
    }

    // The preset's hosts lead to the scripted servers; every other name is unknown.
    bridge::NetOptions reach(std::uint16_t imap_port, std::uint16_t smtp_port) {
        bridge::NetOptions o;
        o.answer = std::chrono::milliseconds(5000);
        // Ports are captured by value, as the resolver runs long after reach() has returned. The
        // client still asks for the preset's host name and only the address is exchanged, so the
        // certificates must name the real hosts.
        o.resolver = [=](std::string host, std::uint16_t) -> asio::awaitable<Result<Endpoints>> {
            auto loopback = asio::ip::make_address("127.0.0.1");
            if (host == kImapHost) co_return Endpoints{{loopback, imap_port}};
            if (host == kSmtpHost) co_return Endpoints{{loopback, smtp_port}};
            co_return fail(ErrorKind::network, "unknown host");
        };
        return o;
    }

    // Sends the body through the app's command routing, with a handler that passes on the test's
    // setup and network options. Without options, no scripted mail server can be reached, which
    // suits the cases that fail before the account test.
    json sign_in(const std::string& body, bridge::NetOptions options = {}) {
        AppCommandHandlers handlers;
        handlers.install(AppRoute::accounts_sign_in, [&](AppCommandCall c) -> asio::awaitable<ApiResponse> {
            co_return co_await bridge::accounts_sign_in_command(std::move(c.state), std::move(c.body), setup_, options);
        });
        auto r = block_on(rt_, handle_app_command(state_, "POST", "/app/accounts/sign-in", to_bytes(body), handlers));
        browser_->join();
        // A failed sign-in also answers 200; success or failure stands in the body alone.
        EXPECT_EQ(r.status, 200) << body_of(r);
        return parse_json(body_of(r)).value_or(json());
    }

    FakeOAuthProvider fake_;
    bridge::OAuthSetup setup_;
    std::shared_ptr<FollowingBrowser> browser_;
};

TEST_F(SignIn, SignedInAccountIsTestedWithXoauth2AndStoredWithItsTokens) {
    // The flag selects TLS from the first byte for IMAP; SMTP starts in plain text and switches in
    // the script. The last argument puts the host name into the certificate.
    ScriptServer imap(imap_script("a1 OK signed in\r\n"), true, std::string("DNS:") + kImapHost);
    ScriptServer smtp(smtp_script(), false, std::string("DNS:") + kSmtpHost);
    EXPECT_EQ(sign_in(R"({"kind":"microsoft"})", reach(imap.port(), smtp.port())), (json{{"ok", true}, {"id", "ext:1"}}));

    auto imap_lines = imap.finish();
    ASSERT_GE(imap_lines.size(), 2u);
    EXPECT_EQ(imap_lines[0], "a1 AUTHENTICATE XOAUTH2");
    // On IMAP the token text follows alone on its own line after the server's "+", while SMTP
    // carries it on the AUTH line itself.
    EXPECT_EQ(imap_lines[1], base64_encode(bridge::xoauth2_text(kAddress, "access-1")));
    auto smtp_lines = smtp.finish();
    ASSERT_GE(smtp_lines.size(), 4u);
    // Index 3, because EHLO, STARTTLS and the second EHLO come first.
    EXPECT_EQ(smtp_lines[3], "AUTH XOAUTH2 " + bridge::xoauth2_response(kAddress, "access-1"));

    auto account = bridge::find_private_account(*store_, "ext:1");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->kind, "microsoft");
    EXPECT_EQ(account->email, kAddress);
    EXPECT_EQ(account->name, kAddress);
    EXPECT_EQ(account->login, kAddress);
    // An account signed in this way has no password; its tokens are kept under oauth instead.
    EXPECT_EQ(account->password, "");
    EXPECT_EQ(account->imap_host, kImapHost);
    EXPECT_EQ(account->smtp_port, 587);
    EXPECT_EQ(account->smtp_security, TransportSecurity::starttls);
    ASSERT_TRUE(account->oauth);
    EXPECT_EQ(account->oauth->access, "access-1");
    EXPECT_EQ(account->oauth->refresh, "refresh-1");
}

TEST_F(SignIn, FailuresAnswerWithoutReasonAndStoreNothing) {
    {  // the provider refuses the XOAUTH2 sign-in on IMAP
        // IMAP's refusal settles the answer, so no scripted server stands behind SMTP port 9.
        ScriptServer imap(imap_script("a1 NO [AUTHENTICATIONFAILED] invalid\r\n"), true, std::string("DNS:") + kImapHost);
        EXPECT_EQ(sign_in(R"({"kind":"microsoft"})", reach(imap.port(), 9)), (json{{"ok", false}, {"error", "login"}}));
    }
    // A redirect with another state ends the wait; no code is exchanged.
    fake_.server().clear_requests();
    // The state ties the redirect to the request that started it. A code that arrives with another
    // state must not reach the token endpoint, which the empty request list shows.
    fake_.set_redirect_state("forged");
    EXPECT_EQ(sign_in(R"({"kind":"microsoft"})"), (json{{"ok", false}, {"error", "sign_in"}}));
    EXPECT_TRUE(fake_.server().requests_to("/token").empty());
    fake_.set_redirect_state("");
    // A token answer the provider marks as an error.
    fake_.set_token_reply(FakeReply(400, R"({"error":"invalid_grant"})"));
    EXPECT_EQ(sign_in(R"({"kind":"microsoft"})"), (json{{"ok", false}, {"error", "sign_in"}}));
    // Kinds that cannot sign in never open the browser.
    const auto opened = browser_->urls().size();
    // The refused IMAP login, the foreign state and the token error each opened the browser once.
    EXPECT_EQ(opened, 3u);
    // Covers a kind without a usable sign-in, a kind in the wrong case, a body without a kind, and
    // an empty body.
    for (auto body : {R"({"kind":"google"})", R"({"kind":"Microsoft"})", "{}", ""})
        EXPECT_EQ(sign_in(body), (json{{"ok", false}, {"error", "sign_in"}})) << body;
    EXPECT_EQ(browser_->urls().size(), opened);
    // Checked once at the end, and so for all the failures above together.
    EXPECT_EQ(store::load_ext_accounts(*store_).size(), 0u);
}

TEST_F(SignIn, AKindWithoutAClientIdIsNotOfferedAndFailsAtOnce) {
    // Reads which kinds the account list offers for a given setup, so the offer and the command
    // can be checked against the same provider lookup.
    auto offered = [this](bridge::OAuthSetup setup) {
        auto r = block_on(rt_, bridge::accounts_list_command(state_, std::move(setup)));
        return parse_json(body_of(r)).value_or(json())["signIn"];
    };
    EXPECT_EQ(offered(setup_), (json{{"google", false}, {"microsoft", true}}));

    // The same provider with the placeholder id a build without registration carries.
    auto registered = setup_.provider;
    // The old lookup is captured as a copy. Going through setup_.provider here would call this
    // very lambda again without end.
    setup_.provider = [registered](std::string_view kind) {
        auto provider = registered(kind);
        if (provider) provider->client_id = bridge::usable_client_id("00000000-0000-0000-0000-000000000000");
        return provider;
    };
    EXPECT_EQ(offered(setup_), (json{{"google", false}, {"microsoft", false}}));
    EXPECT_EQ(sign_in(R"({"kind":"microsoft"})"), (json{{"ok", false}, {"error", "sign_in"}}));
    EXPECT_TRUE(browser_->urls().empty()) << "no browser waits for a redirect that cannot come";
    // Stronger than the missing token request above: the provider was not contacted at all.
    EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(SignIn, InstalledCommandUsesTheBuiltInProvidersAndHonoursThePolicy) {
    // No handlers are passed, unlike in sign_in(), so this runs the command the app installs
    // itself.
    auto command = [this](const std::string& body) {
        auto r = block_on(rt_, handle_app_command(state_, "POST", "/app/accounts/sign-in", to_bytes(body)));
        EXPECT_EQ(r.status, 200);
        return parse_json(body_of(r)).value_or(json());
    };
    EXPECT_EQ(command(R"({"kind":"google"})"), (json{{"ok", false}, {"error", "sign_in"}}));
    EXPECT_EQ(command(R"({"kind":1})"), (json{{"ok", false}, {"error", "sign_in"}})) << "a kind of another type is none";
    Policies blocked;
    blocked.block_private_accounts = true;
    make_state(blocked);
    // make_state builds a new state, and the browser hook has to be installed on that one again;
    // otherwise the empty URL list below would say nothing.
    install_desktop_hooks(*state_, browser_);
    // The policy has an error of its own, "blocked", even for a kind that would otherwise be
    // offered.
    EXPECT_EQ(command(R"({"kind":"microsoft"})"), (json{{"ok", false}, {"error", "blocked"}}));
    EXPECT_TRUE(browser_->urls().empty());
}

TEST_F(SignIn, AnAccountThatCannotBeStoredIsNoSuccess) {
    EXPECT_TRUE(store::activate_store_account(*store_, ""));
    // Both servers accept the sign-in, so storing is the only step left that can fail, and the
    // answer names it.
    ScriptServer imap(imap_script("a1 OK signed in\r\n"), true, std::string("DNS:") + kImapHost);
    ScriptServer smtp(smtp_script(), false, std::string("DNS:") + kSmtpHost);
    EXPECT_EQ(sign_in(R"({"kind":"microsoft"})", reach(imap.port(), smtp.port())),
              (json{{"ok", false}, {"error", "store"}}));
}

}  // namespace
}  // namespace vn::test
