// The IMAP session against a scripted server: the cases a real server does not show.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "bridge/imap_session.h"
#include "common/encoding.h"
#include "peers/bridge_support.h"
#include "peers/script_server.h"
#include "store/offline_store.h"

namespace vn::bridge {
namespace {

using test::Step;

constexpr const char* kGreeting = "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready\r\n";

struct Outcome {
    std::optional<PrivateError> error;  // none: signed in
    std::vector<std::string> lines;     // what the server read
};

// With `past` the script goes silent at its mark, and the test's clock is moved by that limit then.
Outcome play(std::vector<Step> steps, TransportSecurity security, std::optional<std::string> token = std::nullopt,
             std::string password = "pw", std::optional<bool> tls_first = std::nullopt,
             std::optional<std::chrono::milliseconds> past = std::nullopt) {
    test::TestCa::trusted();
    test::ScriptServer server(std::move(steps), tls_first.value_or(security == TransportSecurity::tls));
    auto account = test::imap_account("127.0.0.1", server.port(), security, "user@example.test", std::move(password));
    auto clock = std::make_shared<platform::TestSteadyClock>();
    auto opening = open_imap_session(account, std::move(token), test::clocked_limits(clock));
    auto session = past ? test::drive_past(std::move(opening), *clock, *past, [&] { server.reached_mark(std::chrono::seconds(30)); })
                        : test::drive(std::move(opening));
    Outcome out;
    if (!session) out.error = session.error();
    session = std::unexpected(PrivateError{});  // closes the connection so that the script ends
    out.lines = server.finish();
    return out;
}

TEST(ScriptedImapSession, GreetingAndStarttlsCases) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        TransportSecurity security;
        std::optional<PrivateError::Kind> kind;
        std::string text;  // expected prefix of the failure text
    };
    std::vector<Case> cases = {
        {"no greeting", {Step::close()}, TransportSecurity::tls, PrivateError::Kind::unreachable, "keine Begruessung"},
        {"BYE greeting", {Step::send("* BYE too busy\r\n"), Step::close()}, TransportSecurity::tls,
         PrivateError::Kind::login, "io: "},
        {"LOGIN in spite of LOGINDISABLED", {Step::send(kGreeting), Step::read(), Step::reply("OK welcome")},
         TransportSecurity::tls, std::nullopt, ""},
        {"bytes after the STARTTLS answer are dropped",
         {Step::send(kGreeting), Step::read(), Step::reply("OK begin TLS\r\n* OK injected\r\na9 OK injected"), Step::tls(),
          Step::read(), Step::reply("OK welcome")},
         TransportSecurity::starttls, std::nullopt, ""},
        {"STARTTLS refused", {Step::send(kGreeting), Step::read(), Step::reply("NO not today"), Step::stall()},
         TransportSecurity::starttls, PrivateError::Kind::unreachable, "no response: not today"},
        {"STARTTLS answered BAD", {Step::send(kGreeting), Step::read(), Step::reply("BAD what"), Step::stall()},
         TransportSecurity::starttls, PrivateError::Kind::unreachable, "bad response: what"},
        {"garbled greeting", {Step::send("hello there\r\n"), Step::stall()}, TransportSecurity::tls,
         PrivateError::Kind::unreachable, "parse: tagged response without status"},
        {"greeting literal at 4 GiB", {Step::send("* CAPABILITY {4294967296}\r\n"), Step::stall()}, TransportSecurity::tls,
         PrivateError::Kind::unreachable, "parse: literal too large"},
    };
    for (auto& c : cases) {
        auto out = play(std::move(c.steps), c.security);
        if (!c.kind) {
            EXPECT_FALSE(out.error) << c.name << ": " << out.error->text;
        } else {
            ASSERT_TRUE(out.error) << c.name;
            EXPECT_EQ(out.error->kind, *c.kind) << c.name;
            EXPECT_TRUE(out.error->text.starts_with(c.text)) << c.name << ": " << out.error->text;
        }
        if (std::string(c.name) == "bytes after the STARTTLS answer are dropped") {
            ASSERT_EQ(out.lines.size(), 2u);
            EXPECT_EQ(out.lines[0], "a1 STARTTLS");
            EXPECT_EQ(out.lines[1], "a2 LOGIN \"user@example.test\" \"pw\"");
        }
        if (std::string(c.name) == "STARTTLS refused") {
            EXPECT_EQ(out.lines.size(), 1u);  // nothing further in plain text
        }
    }
}

TEST(ScriptedImapSession, PasswordsAreEscapedOrRefusedAndNeverShown) {
    auto escaped = play({Step::send(kGreeting), Step::read(), Step::reply("OK")}, TransportSecurity::tls, std::nullopt,
                        "a\"b\\c");
    EXPECT_FALSE(escaped.error);
    ASSERT_EQ(escaped.lines.size(), 1u);
    EXPECT_EQ(escaped.lines[0], "a1 LOGIN \"user@example.test\" \"a\\\"b\\\\c\"");

    for (std::string password : {"geheim\nA2 DELETE INBOX", "geheim\r"}) {
        auto refused = play({Step::send(kGreeting), Step::stall()}, TransportSecurity::tls, std::nullopt, password);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->kind, PrivateError::Kind::login);
        EXPECT_EQ(refused.error->text, "validate: text holds a line break");
        EXPECT_TRUE(refused.lines.empty());  // nothing was sent
    }

    // The server's refusal text is cut at 160 characters, never inside a character.
    std::string words;
    for (int i = 0; i < 100; ++i) words += "ä";
    auto cut = play({Step::send(kGreeting), Step::read(), Step::reply("NO " + words)}, TransportSecurity::tls);
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->text, "no response: " + words.substr(0, 2 * (160 - 13)));
}

TEST(ScriptedImapSession, Xoauth2AnswersTheErrorChallengeWithAnEmptyLine) {
    const std::string token = "ya29.token";
    const std::string sent = base64_encode(xoauth2_text("user@example.test", token));
    auto failed = play({Step::send(kGreeting), Step::read(), Step::send("+ \r\n"), Step::read(),
                        Step::send("+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIn0=\r\n"), Step::read(),
                        Step::send("a1 NO [AUTHENTICATIONFAILED] Invalid credentials\r\n")},
                       TransportSecurity::tls, token);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->kind, PrivateError::Kind::login);
    EXPECT_EQ(failed.error->text, "no response: [AUTHENTICATIONFAILED] Invalid credentials");
    ASSERT_EQ(failed.lines.size(), 3u);
    EXPECT_EQ(failed.lines[0], "a1 AUTHENTICATE XOAUTH2");
    EXPECT_EQ(failed.lines[1], sent);
    EXPECT_EQ(failed.lines[2], "");

    auto ok = play({Step::send(kGreeting), Step::read(), Step::send("+\r\n"), Step::read(), Step::send("a1 OK signed in\r\n")},
                   TransportSecurity::tls, token);
    EXPECT_FALSE(ok.error);

    auto garbled = play({Step::send(kGreeting), Step::read(), Step::send("+ not*base64\r\n"), Step::stall()},
                        TransportSecurity::tls, token);
    ASSERT_TRUE(garbled.error);
    EXPECT_EQ(garbled.error->kind, PrivateError::Kind::login);
    EXPECT_EQ(garbled.error->text, "parse: continuation is not Base64");
}

TEST(ScriptedImapSession, StallsEndWithTheTimeLimits) {
    // Each stall is ended by the limit that covers it; the clock moves by that one alone.
    const auto limits = test::clocked_limits(nullptr);
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool tls_first;
        std::chrono::milliseconds limit;
        PrivateError::Kind kind;
        std::string text;
    };
    std::vector<Case> cases = {
        {"handshake never answered", {Step::mark(), Step::stall()}, false, limits.handshake, PrivateError::Kind::unreachable,
         "Zeitueberschreitung"},
        {"no greeting sent", {Step::mark(), Step::stall()}, true, limits.answer, PrivateError::Kind::unreachable,
         "io: Zeitueberschreitung"},
        {"greeting line never ends", {Step::send("* OK still talk"), Step::mark(), Step::stall()}, true, limits.answer,
         PrivateError::Kind::unreachable, "io: Zeitueberschreitung"},
        {"LOGIN never answered", {Step::send(kGreeting), Step::read(), Step::mark(), Step::stall()}, true, limits.answer,
         PrivateError::Kind::login, "io: Zeitueberschreitung"},
    };
    for (auto& c : cases) {
        auto out = play(std::move(c.steps), TransportSecurity::tls, std::nullopt, "pw", c.tls_first, c.limit);
        ASSERT_TRUE(out.error) << c.name;
        EXPECT_EQ(out.error->kind, c.kind) << c.name;
        EXPECT_EQ(out.error->text, c.text) << c.name;
    }
}

TEST(ScriptedImapSession, SelectAnswers) {
    test::TestCa::trusted();
    struct Case {
        const char* name;
        std::string answer;  // after "* 2 EXISTS", before the tagged completion
        std::string done;
        std::optional<std::uint32_t> uidvalidity;  // none: failure
        std::string text;
    };
    std::vector<Case> cases = {
        {"with UIDVALIDITY", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n* OK [UIDNEXT 4392] next\r\n",
         "OK [READ-WRITE] done", 3857529045u, ""},
        {"without UIDVALIDITY", "* FLAGS (\\Seen)\r\n", "OK done", 0u, ""},
        {"refused", "", "NO [NONEXISTENT] no such folder", std::nullopt, "no response: [NONEXISTENT] no such folder"},
        {"a line that never ends", "* OK " + std::string(9u << 20, 'x'), "OK done", std::nullopt, "parse: line too long"},
        {"a literal announced at 4 GiB", "* LIST () \"/\" {4294967296}\r\n", "OK done", std::nullopt,
         "parse: literal too large"},
    };
    for (auto& c : cases) {
        test::ScriptServer server({Step::send(kGreeting), Step::read(), Step::reply("OK"), Step::read(),
                                   Step::send("* 2 EXISTS\r\n" + c.answer), Step::reply(c.done), Step::stall()},
                                  true);
        test::TempDir dir;
        auto store = store::open_offline_store(dir.path(), std::nullopt);
        ASSERT_TRUE(store);
        PrivateAccountEntry entry{test::imap_account("127.0.0.1", server.port(), TransportSecurity::tls,
                                                     "user@example.test", "pw"),
                                  nullptr};
        auto got = test::drive(select_private_folder(**store, entry, "INBOX"));
        if (got) {
            // A later request reuses the session without a word to the server (the script would see it).
            auto* open = entry.session.get();
            auto again = test::drive(ensure_imap_session(**store, entry));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, open);
        }
        if (c.uidvalidity) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(*got, *c.uidvalidity) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            // The server's refusal is the method's error; a broken answer ends the session's use.
            if (c.done.starts_with("NO")) {
                auto* refusal = std::get_if<MethodError>(&got.error());
                ASSERT_TRUE(refusal) << c.name;
                EXPECT_EQ(refusal->type, "serverFail");
                EXPECT_EQ(refusal->description, c.text) << c.name;
            } else {
                auto* lost = std::get_if<PrivateError>(&got.error());
                ASSERT_TRUE(lost) << c.name;
                EXPECT_EQ(lost->text, c.text) << c.name;
            }
        }
    }
}

// The account's tokens are looked at before any connection: a current token signs in with XOAUTH2, an
// expired one that cannot be renewed (no provider for the kind) fails as a refused sign-in without
// connecting; a connection to the closed port would have been unreachable.
TEST(ScriptedImapSession, TokensAreCheckedBeforeConnecting) {
    test::TempDir dir;
    auto store = store::open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(store);
    PrivateAccountEntry expired{test::imap_account("127.0.0.1", 1, TransportSecurity::tls, "u@example.test", ""), nullptr};
    expired.account.oauth = Tokens{"old", "refresh", 0};
    auto refused = test::drive(ensure_imap_session(**store, expired));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PrivateError::Kind::login);
    EXPECT_EQ(refused.error().text, "Anbieter unbekannt");
    EXPECT_FALSE(expired.session);

    test::ScriptServer server({Step::send(kGreeting), Step::read(), Step::send("+ \r\n"), Step::read(),
                               Step::send("a1 OK signed in\r\n"), Step::stall()},
                              true);
    PrivateAccountEntry current{test::imap_account("127.0.0.1", server.port(), TransportSecurity::tls, "u@example.test", ""),
                                nullptr};
    current.account.oauth = Tokens{"fresh", "refresh", std::numeric_limits<std::int64_t>::max()};
    auto session = test::drive(ensure_imap_session(**store, current));
    ASSERT_TRUE(session) << session.error().text;
    current.session.reset();
    auto lines = server.finish();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a1 AUTHENTICATE XOAUTH2");
    EXPECT_EQ(lines[1], base64_encode(xoauth2_text("u@example.test", "fresh")));
}

}  // namespace
}  // namespace vn::bridge
