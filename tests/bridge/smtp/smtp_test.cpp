// The SMTP client against aiosmtpd and a scripted server, and its pure pieces.
#include <gtest/gtest.h>

#include "bridge/smtp.h"
#include "common/encoding.h"
#include "peers/bridge_support.h"
#include "peers/script_server.h"
#include "peers/smtp_peer.h"

namespace vn::bridge {
namespace {

using test::Step;

constexpr const char* kUser = "anna@example.test";
// A space and quotes in the password show that it reaches the server unchanged.
constexpr const char* kPassword = "geheim \"1\"";

// Runs one smtp_send to its end and returns its status. The defaults leave the message empty,
// which makes the call a mere sign-in test: no MAIL, RCPT or DATA follows.
Status send(std::string host, std::uint16_t port, TransportSecurity security, SmtpCredentials credentials,
            std::string sender = {}, std::vector<std::string> recipients = {}, std::string message = {},
            NetOptions options = {}) {
    return test::drive(smtp_send(std::move(host), port, security, std::move(credentials), std::move(sender),
                                 std::move(recipients), std::move(message), std::move(options)));
}

TEST(SmtpAgainstAiosmtpd, SubmitsWithAuthPlainAndNormalisedData) {
    test::SmtpPeer server(kUser, kPassword);
    ASSERT_TRUE(server.ok()) << server.error();
    SmtpCredentials credentials{false, kUser, kPassword};
    // Mixes the line ends and dots that DATA has to handle: a bare LF, a CR LF, a lone CR, lines
    // starting with one or two dots, a line of a single dot, and a last dot with no line end.
    const std::string message = ".erste Zeile\nzweite\r\n..zwei Punkte\n.\r\nallein\rCR\n.";
    auto sent = send(server.address(), 465, TransportSecurity::tls, credentials, "anna@example.test",
                     {"bert@example.test", "cora@example.test"}, message);
    ASSERT_TRUE(sent) << sent.error().message;

    // An empty message over STARTTLS only signs in.
    auto signed_in = send(server.address(), 587, TransportSecurity::starttls, credentials, "", {}, "");
    ASSERT_TRUE(signed_in) << signed_in.error().message;

    auto records = server.records();
    // Each sign-in leaves one record and each message another: sign-in and message of the first
    // call, then the sign-in of the second.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].auth, (std::vector<std::string>{"PLAIN", kUser, kPassword}));
    EXPECT_EQ(records[1].mail_from, "anna@example.test");
    // Both recipients belong to one message, so they share a record instead of making two.
    EXPECT_EQ(records[1].rcpt_tos, (std::vector<std::string>{"bert@example.test", "cora@example.test"}));
    // What the server has after undoing the dot-stuffing: the message with CR LF line ends.
    EXPECT_EQ(records[1].data, ".erste Zeile\r\nzweite\r\n..zwei Punkte\r\n.\r\nallein\rCR\r\n.\r\n");
    EXPECT_EQ(records[2].auth, (std::vector<std::string>{"PLAIN", kUser, kPassword}));
}

TEST(SmtpAgainstAiosmtpd, TheCallBeforeTheDataComesOnceTheRecipientsAreTakenAndCanStopTheMessage) {
    test::SmtpPeer server(kUser, kPassword);
    ASSERT_TRUE(server.ok()) << server.error();
    for (bool go_on : {false, true}) {
        SCOPED_TRACE(go_on);
        int calls = 0;
        // Counts its calls and answers with go_on. A false answer makes smtp_send fail although
        // the server has refused nothing.
        BeforeData before = [&]() -> asio::awaitable<bool> {
            ++calls;
            co_return go_on;
        };
        auto sent = test::drive(smtp_send(server.address(), 465, TransportSecurity::tls, {false, kUser, kPassword},
                                          "anna@example.test", {"bert@example.test"}, "Subject: x\r\n\r\ny\r\n", {},
                                          before));
        EXPECT_EQ(sent.has_value(), go_on);
        EXPECT_EQ(calls, 1);
    }
    // Not called when a recipient is refused: nothing could have gone out.
    int calls = 0;
    BeforeData before = [&]() -> asio::awaitable<bool> {
        ++calls;
        co_return true;
    };
    // The refused recipient ends the sending before the callback's turn, so its true has no
    // effect.
    EXPECT_FALSE(test::drive(smtp_send(server.address(), 465, TransportSecurity::tls, {false, kUser, kPassword},
                                       "anna@example.test", {"refuse@example.test"}, "x", {}, before)));
    EXPECT_EQ(calls, 0);
    int mails = 0;
    // Sign-ins leave records too, but with an empty sender, so only records with a sender count as
    // mail. Three sessions ran, and one of them delivered.
    for (const auto& r : server.records()) mails += !r.mail_from.empty();
    EXPECT_EQ(mails, 1);  // only the one that went on
}

TEST(SmtpAgainstAiosmtpd, Refusals) {
    test::SmtpPeer server(kUser, kPassword);
    ASSERT_TRUE(server.ok()) << server.error();
    // The first recipient is accepted, yet the refusal of the second fails the whole message;
    // nothing goes to a part of the recipients.
    auto rcpt = send(server.address(), 587, TransportSecurity::starttls, {false, kUser, kPassword},
                                  "anna@example.test", {"bert@example.test", "refuse@example.test"},
                                  "Subject: x\r\n\r\ny\r\n");
    ASSERT_FALSE(rcpt);
    // The number appears twice on purpose: the client puts the code in front of the reply text,
    // which begins with the code itself.
    EXPECT_EQ(rcpt.error().message, "550 550 5.1.1 Empfaenger unbekannt");
    EXPECT_TRUE(rcpt.error().is(ErrorKind::refused));

    auto login = send(server.address(), 465, TransportSecurity::tls, {false, kUser, "falsch"});
    ASSERT_FALSE(login);
    EXPECT_TRUE(login.error().message.starts_with("535 535")) << login.error().message;
    // The error text may be shown or logged, so the password must not appear in it.
    EXPECT_EQ(login.error().message.find("falsch"), std::string::npos);
    EXPECT_TRUE(login.error().is(ErrorKind::refused));
    // Both errors are of the kind refused; smtp_sign_in_refused tells a rejected login from a
    // refusal later in the session.
    EXPECT_TRUE(smtp_sign_in_refused(login.error()));
    EXPECT_FALSE(smtp_sign_in_refused(rcpt.error())) << "refused after the sign-in";
    EXPECT_EQ(server.records().size(), 1u);  // the first attempt signed in; no message arrived
}

// A server without TLS refuses STARTTLS (aiosmtpd: 454): no sign-in was tried, nor was the password sent.
TEST(SmtpAgainstAiosmtpd, ARefusedStartTlsIsNoRefusedSignIn) {
    test::SmtpPeer server(kUser, kPassword);
    ASSERT_TRUE(server.ok()) << server.error();
    auto refused = send(server.address(), test::SmtpPeer::kPlainPort, TransportSecurity::starttls,
                                     {false, kUser, kPassword});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("454")) << refused.error().message;
    EXPECT_TRUE(refused.error().is(ErrorKind::refused));
    // A caller must not take this for a wrong password, although the kind is refused here as well.
    EXPECT_FALSE(smtp_sign_in_refused(refused.error()));
    EXPECT_TRUE(server.records().empty());
}

// Outcome of one scripted session: what smtp_send returned, and the lines the server read, in
// order.
struct Scripted {
    Status result;
    std::vector<std::string> lines;
};

// The limits run on a clock of the test; with `past` the script goes silent at its mark, and the clock is
// moved by that limit then.
Scripted play(std::vector<Step> steps, SmtpCredentials credentials, std::vector<std::string> recipients,
              std::string message, TransportSecurity security = TransportSecurity::tls,
              std::optional<std::chrono::milliseconds> past = std::nullopt) {
    test::TestCa::trusted();
    // TLS from the first byte only for that mode. With STARTTLS the server begins in plain text,
    // and the script has to contain the switch.
    test::ScriptServer server(std::move(steps), security == TransportSecurity::tls);
    auto clock = std::make_shared<platform::TestSteadyClock>();
    // Nothing is sent yet: an awaitable starts only when it is driven, which happens below with or
    // without moving the clock.
    auto sending = smtp_send("127.0.0.1", server.port(), security, std::move(credentials), "a@example.test",
                             std::move(recipients), std::move(message), test::clocked_limits(clock));
    Scripted out;
    // With a limit given, the script must first reach its mark, so that the client is already
    // waiting when the clock jumps. The 30 seconds bound the real wait for the mark, not the
    // client's limit.
    out.result = past ? test::drive_past(std::move(sending), *clock, *past,
                                         [&] { server.reached_mark(std::chrono::seconds(30)); })
                      : test::drive(std::move(sending));
    // Read after the client is done, so that the list holds the whole session.
    out.lines = server.finish();
    return out;
}

TEST(SmtpAgainstScriptedServer, Dialogues) {
    const SmtpCredentials plain{false, "u", "p"};
    // The PLAIN text travels on the AUTH line itself, so one expected line covers command and
    // credentials.
    const std::string auth = "AUTH PLAIN " + plain_response("u", "p");
    // One dialogue: the script, the arguments for smtp_send and the expected outcome. Error texts
    // are compared in full, with the code in front and inner line breaks kept, as in "554
    // 554-busy\r\n554 no service".
    struct Case {
        const char* name;
        std::vector<Step> steps;
        SmtpCredentials credentials;
        std::vector<std::string> recipients;
        std::string message;
        TransportSecurity security;
        std::string error;                // empty: success
        std::vector<std::string> lines;   // what the server read
    };
    // With "220 " before it and CR LF after it, the line comes to 65542 bytes, just over the 65536
    // of 64 KiB.
    const std::string long_line(64 * 1024, 'x');
    // In the case with bytes after the STARTTLS answer, the line "535 injected" arrives
    // unencrypted. If it were kept, it would be read as the answer to the EHLO under TLS, so what
    // is buffered must be thrown away at the switch. The expected lines show the session going on
    // as usual.
    std::vector<Case> cases = {
        {"multi-line replies; a bare code ends a reply",
         {Step::send("220-hello\r\n220 there\r\n"), Step::read(), Step::send("250-hi\r\n250-PIPELINING\r\n250\r\n"),
          Step::read(), Step::send("235 ok\r\n"), Step::read(), Step::close()},
         plain, {}, "", TransportSecurity::tls, "", {"EHLO varnelo-mail", auth, "QUIT"}},
        {"a 554 greeting ends the session before anything is asked",
         {Step::send("554-busy\r\n554 no service\r\n"), Step::read(), Step::close()},
         plain, {}, "x", TransportSecurity::tls, "554 554-busy\r\n554 no service", {"QUIT"}},
        {"XOAUTH2 answered with 334 fails and sends nothing more",
         {Step::send("220 hi\r\n"), Step::read(), Step::send("250 hi\r\n"), Step::read(),
          Step::send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n"), Step::stall()},
         {true, "u", "tok"}, {}, "", TransportSecurity::tls, "334 334 eyJzdGF0dXMiOiI0MDEifQ==",
         {"EHLO varnelo-mail", "AUTH XOAUTH2 " + xoauth2_response("u", "tok")}},
        {"STARTTLS refused: no plain-text fallback",
         {Step::send("220 hi\r\n"), Step::read(), Step::send("250 hi\r\n"), Step::read(),
          Step::send("454 4.7.0 TLS not available\r\n"), Step::stall()},
         plain, {}, "", TransportSecurity::starttls, "454 454 4.7.0 TLS not available", {"EHLO varnelo-mail", "STARTTLS"}},
        {"bytes after the STARTTLS answer are dropped",
         {Step::send("220 hi\r\n"), Step::read(), Step::send("250 hi\r\n"), Step::read(),
          Step::send("220 go ahead\r\n535 injected\r\n"), Step::tls(), Step::read(), Step::send("250 again\r\n"),
          Step::read(), Step::send("235 ok\r\n"), Step::read(), Step::close()},
         plain, {}, "", TransportSecurity::starttls, "", {"EHLO varnelo-mail", "STARTTLS", "EHLO varnelo-mail", auth, "QUIT"}},
        {"no recipients: DATA's refusal is the failure; 251 counts as accepted",
         {Step::send("220 hi\r\n"), Step::read(), Step::send("250 hi\r\n"), Step::read(), Step::send("235 ok\r\n"),
          Step::read(), Step::send("250 ok\r\n"), Step::read(), Step::send("554 5.5.1 no valid recipients\r\n"), Step::stall()},
         plain, {}, "x", TransportSecurity::tls, "554 554 5.5.1 no valid recipients",
         {"EHLO varnelo-mail", auth, "MAIL FROM:<a@example.test>", "DATA"}},
        {"an unfit second recipient stops before its command",
         {Step::send("220 hi\r\n"), Step::read(), Step::send("250 hi\r\n"), Step::read(), Step::send("235 ok\r\n"),
          Step::read(), Step::send("250 ok\r\n"), Step::read(), Step::send("251 forwarded\r\n"), Step::stall()},
         plain, {"b@example.test", "c d@example.test"}, "x", TransportSecurity::tls, "ungueltige Adresse",
         {"EHLO varnelo-mail", auth, "MAIL FROM:<a@example.test>", "RCPT TO:<b@example.test>"}},
        {"closed after the final dot",
         {Step::send("220 hi\r\n"), Step::read(), Step::send("250 hi\r\n"), Step::read(), Step::send("235 ok\r\n"),
          Step::read(), Step::send("250 ok\r\n"), Step::read(), Step::send("250 ok\r\n"), Step::read(),
          Step::send("354 go\r\n"), Step::read(), Step::read(), Step::close()},
         plain, {"b@example.test"}, "line", TransportSecurity::tls, "Verbindung beendet",
         {"EHLO varnelo-mail", auth, "MAIL FROM:<a@example.test>", "RCPT TO:<b@example.test>", "DATA", "line", "."}},
        {"a reply line over 64 KiB", {Step::send("220 " + long_line + "\r\n"), Step::stall()}, plain, {}, "",
         TransportSecurity::tls, "unverstaendliche Antwort", {}},
        {"no code", {Step::send("abc ok\r\n"), Step::stall()}, plain, {}, "", TransportSecurity::tls,
         "unverstaendliche Antwort", {}},
        {"a short line that is not the last", {Step::send("25\n"), Step::stall()}, plain, {}, "", TransportSecurity::tls,
         "unverstaendliche Antwort", {}},
        {"invalid UTF-8", {Step::send("220 \xff\r\n"), Step::stall()}, plain, {}, "", TransportSecurity::tls,
         "stream did not contain valid UTF-8", {}},
        {"no greeting at all", {Step::close()}, plain, {}, "", TransportSecurity::tls, "Verbindung beendet", {}},
    };
    for (auto& c : cases) {
        // The steps are moved out, so each row can be played once; its name, error and lines are
        // still needed below.
        auto out = play(std::move(c.steps), c.credentials, c.recipients, c.message, c.security);
        if (c.error.empty()) {
            EXPECT_TRUE(out.result) << c.name << ": " << out.result.error().message;
        } else {
            ASSERT_FALSE(out.result) << c.name;
            EXPECT_EQ(out.result.error().message, c.error) << c.name;
            // Only AUTH's answer refuses the sign-in.
            EXPECT_EQ(smtp_sign_in_refused(out.result.error()), c.error.starts_with("334")) << c.name;
        }
        // The exact list also proves what was not sent: after the refused STARTTLS no AUTH line
        // follows, and after the unfit address no second RCPT.
        EXPECT_EQ(out.lines, c.lines) << c.name;
    }
}

TEST(SmtpAgainstScriptedServer, StalledRepliesEndWithTheTimeLimit) {
    // The first server is silent from the start; the second stops after "250-hi", whose hyphen
    // announces another line. A reply begun but not finished must therefore run into the limit as
    // well.
    for (auto steps : {std::vector<Step>{Step::mark(), Step::stall()},
                       std::vector<Step>{Step::send("220 hi\r\n"), Step::read(), Step::send("250-hi\r\n"), Step::mark(),
                                         Step::stall()}}) {
        // clocked_limits is asked here only for the length of the answer limit, so it needs no
        // clock; play() sets up the clock that is moved by that length.
        auto out = play(steps, {false, "u", "p"}, {}, "", TransportSecurity::tls, test::clocked_limits(nullptr).answer);
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().message, "Zeitueberschreitung");
        // The kind sets a silent server apart from one that closes the connection or refuses.
        EXPECT_TRUE(out.result.error().is(ErrorKind::timeout));
    }
}

TEST(SmtpPieces, DataIsNormalisedAndDotStuffed) {
    struct Case {
        std::string in, out;
    };
    // Take "x\r\n.\r\n.": the dot line in the middle is doubled, the last dot is doubled and given
    // its missing CR LF, and then the closing ".\r\n" follows. A lone CR is no line end, so "\r"
    // still gets a full CR LF after it.
    std::vector<Case> cases = {
        {"a\nb", "a\r\nb\r\n.\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},        // existing CR LF kept, no empty line added
        {"a\n", "a\r\n.\r\n"},
        {"\n.x", "\r\n..x\r\n.\r\n"},            // a LF as the first byte, then a dot line
        {".", "..\r\n.\r\n"},
        {"a\rb", "a\rb\r\n.\r\n"},                // a lone CR stays
        {"x\r\n.\r\n.", "x\r\n..\r\n..\r\n.\r\n"},
        {"\r", "\r\r\n.\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(smtp_data(c.in), c.out) << c.in;
}

TEST(SmtpPieces, AddressesAndSignInTexts) {
    // The check is about characters that could break the command line, not about a well-formed
    // address: an "@" is required, but nothing needs to stand on either side of it, and letters
    // outside ASCII pass.
    for (const char* good : {"a@b", "anna.b+tag@example.test", "ü@例え.jp", "@"}) EXPECT_TRUE(check_smtp_address(good)) << good;
    // Refused are spaces, angle brackets, a missing "@" and control characters, including DEL and
    // the two-byte U+0085. The address with CR LF would otherwise put a second RCPT command on the
    // wire.
    for (std::string bad : std::vector<std::string>{"a b@c", "<a@b>", "a@b>", "ab", "", "a@b\r\nRCPT TO:<x@y>",
                                                    "a@b\x7f", "a@b\xc2\x85", "a\x01@b"}) {
        auto r = check_smtp_address(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "ungueltige Adresse");
        EXPECT_TRUE(r.error().is(ErrorKind::invalid));
    }
    // The length 4 is given because the text starts with a NUL, at which a plain C string would
    // end. The part before that first NUL is empty, then come user and password.
    EXPECT_EQ(plain_response("u", "p"), base64_encode(std::string("\0u\0p", 4)));
    // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be taken
    // into the escape.
    EXPECT_EQ(xoauth2_response("u@x", "t"), base64_encode(std::string("user=u@x\x01" "auth=Bearer t\x01\x01")));

    std::string text = "550 ";
    for (int i = 0; i < 300; ++i) text += "ö";
    auto refusal = smtp_refusal_text({550, "  " + text + "\r\n"});
    // The reply is trimmed and cut to 200 characters, not bytes: the four of "550 " and 196 times
    // "ö", each two bytes long, make 4 + 2 * 196 = 396 bytes. The code put in front comes on top
    // of that, and no "ö" is cut in half.
    EXPECT_EQ(refusal, "550 " + text.substr(0, 4 + 2 * 196));
}

}  // namespace
}  // namespace vn::bridge
