// The IMAP response parser on byte strings alone: no network.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit.h"

#include "bridge/imap/client.h"
#include "bridge/imap/response.h"

namespace vn::bridge::imap {
namespace {

Response parse_whole(std::string_view bytes) {
    auto p = parse_response(bytes);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    if (!p || !p->response) {
        ADD_FAILURE() << "incomplete";
        return {};
    }
    EXPECT_EQ(p->consumed, bytes.size());
    return *p->response;
}

TEST(ImapResponseParser, StatusResponsesWithCodes) {
    auto g = parse_whole("* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE] Dovecot ready.\r\n");
    EXPECT_EQ(g.type, Response::Type::untagged);
    EXPECT_EQ(g.status, "OK");
    ASSERT_TRUE(g.code);
    EXPECT_EQ(g.code->name, "CAPABILITY");
    EXPECT_EQ(g.code->args, "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE");
    EXPECT_EQ(g.text, "Dovecot ready.");

    auto t = parse_whole("a7 no [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    EXPECT_EQ(t.type, Response::Type::tagged);
    EXPECT_EQ(t.tag, "a7");
    EXPECT_EQ(t.status, "NO");
    EXPECT_EQ(t.code->name, "AUTHENTICATIONFAILED");

    // Free text may end in what looks like a literal: it is text, nothing more is awaited.
    auto bye = parse_whole("* BYE going away {5}\r\n");
    EXPECT_EQ(bye.status, "BYE");
    EXPECT_EQ(bye.text, "going away {5}");

    auto bare = parse_whole("a2 OK\n");  // a bare LF and no text are taken
    EXPECT_EQ(bare.status, "OK");

    auto perm = parse_whole("* OK [PERMANENTFLAGS (\\Answered \\Deleted \\*)] Flags permitted.\r\n");
    EXPECT_EQ(perm.code->args, "(\\Answered \\Deleted \\*)");

    EXPECT_EQ(code_number(parse_whole("* OK [UIDVALIDITY 3857529045] UIDs valid\r\n"), "UIDVALIDITY"), 3857529045u);
    EXPECT_EQ(code_number(parse_whole("* OK [UIDVALIDITY 4294967296] too big\r\n"), "UIDVALIDITY"), std::nullopt);
    auto a = append_uid(parse_whole("a3 OK [APPENDUID 38505 3955] APPEND completed\r\n"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->uidvalidity, 38505u);
    EXPECT_EQ(a->uid, 3955u);
    auto c = copy_uid(parse_whole("a4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->source, "304,319:320");
    EXPECT_EQ(c->dest, "3956:3958");
}

TEST(ImapResponseParser, DataWithLiteralsEverywhere) {
    auto exists = parse_whole("* 23 EXISTS\r\n");
    EXPECT_EQ(exists.number, 23u);
    EXPECT_EQ(exists.keyword, "EXISTS");
    EXPECT_EQ(parse_whole("* 4 EXPUNGE\r\n").keyword, "EXPUNGE");

    // FETCH without UID, with the whole message, a partial body and selected header fields.
    std::string body = "Subject: x\r\n\r\n(hi) {3}\r\n";
    std::string fetch = "* 12 FETCH (FLAGS (\\Seen $Junk) BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                        " BODY[]<0> {4}\r\nSubj BODY[HEADER.FIELDS (SUBJECT \"FROM\")] {12}\r\nSubject: x\r\n"
                        " INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" ENVELOPE (NIL \"s\" ((\"A\" NIL \"a\" \"b.example\"))))\r\n";
    auto f = parse_whole(fetch);
    EXPECT_EQ(f.number, 12u);
    EXPECT_EQ(f.keyword, "FETCH");
    ASSERT_EQ(f.data.size(), 1u);
    const auto& items = f.data[0].items;
    ASSERT_EQ(items.size(), 12u);
    EXPECT_TRUE(items[0].is_atom("FLAGS"));
    EXPECT_EQ(items[1].items[1].text, "$Junk");
    EXPECT_EQ(items[2].text, "BODY[]");
    EXPECT_TRUE(items[3].literal);
    EXPECT_EQ(items[3].text, body);
    EXPECT_EQ(items[4].text, "BODY[]<0>");
    EXPECT_EQ(items[5].text, "Subj");
    EXPECT_EQ(items[6].text, "BODY[HEADER.FIELDS (SUBJECT \"FROM\")]");
    EXPECT_TRUE(items[2].is_body_section() && items[4].is_body_section() && items[6].is_body_section());
    EXPECT_FALSE(items[0].is_body_section() || items[3].is_body_section() || items[5].is_body_section());
    EXPECT_EQ(items[7].text, "Subject: x\r\n");
    EXPECT_EQ(items[9].text, "17-Jul-1996 02:44:25 -0700");
    EXPECT_EQ(items[11].items[0].kind, Value::Kind::nil);

    // LIST names as quoted strings with escapes and as literals.
    auto l1 = parse_whole("* LIST (\\HasNoChildren \\Sent) \"/\" \"Ordner \\\"A\\\\B\\\"\"\r\n");
    ASSERT_EQ(l1.data.size(), 3u);
    EXPECT_EQ(l1.data[2].text, "Ordner \"A\\B\"");
    auto l2 = parse_whole("* LIST () NIL {7}\r\nA\r\nB \"C\r\n");
    EXPECT_EQ(l2.data[1].kind, Value::Kind::nil);
    EXPECT_EQ(l2.data[2].text, "A\r\nB \"C");

    auto search = parse_whole("* SEARCH 2 84 882 \r\n");
    ASSERT_EQ(search.data.size(), 3u);
    EXPECT_EQ(search.data[2].number(), 882u);

    auto cont = parse_whole("+ dGVzdA==\r\n");
    EXPECT_EQ(cont.type, Response::Type::continuation);
    EXPECT_EQ(cont.text, "dGVzdA==");
    EXPECT_EQ(parse_whole("+\r\n").text, "");
}

TEST(ImapResponseParser, WaitsForWhatIsMissing) {
    // Every proper prefix is incomplete, never an error; a started literal names the bytes it needs.
    std::string whole = "* 1 FETCH (UID 7 BODY[] {10}\r\n0123456789)\r\n";
    for (std::size_t n = 0; n < whole.size(); ++n) {
        auto p = parse_response(std::string_view(whole).substr(0, n));
        ASSERT_TRUE(p.has_value()) << n << ": " << p.error();
        EXPECT_FALSE(p->response) << n;
        if (n >= 30 && n < 40) {
            EXPECT_EQ(p->need, 40u) << n;
        }
    }
    // Two responses in one buffer: the first is taken, the rest stays.
    auto p = parse_response("* 3 EXISTS\r\na1 OK done\r\n");
    ASSERT_TRUE(p && p->response);
    EXPECT_EQ(p->consumed, 12u);
}

TEST(ImapResponseParser, BoundsAndBrokenInput) {
    Limits small;
    small.line = 64;
    small.depth = 8;
    small.other_literal = 100;
    small.message_literal = 1000;
    struct Case {
        std::string bytes;
        std::string error;  // empty: incomplete is expected
    };
    std::vector<Case> cases = {
        {"* OK [UIDVALIDITY 1] {4294967296}\r\n", ""},              // text, not a literal
        {"* LIST () \"/\" {4294967296}\r\n", "literal too large"},   // refused before any byte is awaited
        {"* 1 FETCH (BODY[] {99999999999999999999}\r\n", "literal too large"},
        {"* LIST () \"/\" {101}\r\n", "literal too large"},
        {"* 1 FETCH (BODY[] {1000}\r\n", ""},                         // a message may be larger
        {"* 1 FETCH (BODY[] {1001}\r\n", "literal too large"},
        {"* 1 FETCH (ENVELOPE {101}\r\n", "literal too large"},       // only message items are
        {"* X " + std::string(9, '(') + "\r\n", "lists nested too deeply"},
        {"* OK " + std::string(100, 'x'), "line too long"},          // a line that never ends
        {"* OK " + std::string(100, 'x') + "\r\n", "line too long"},
        {"a1 MAYBE fine\r\n", "tagged response without status"},
        {"* \r\n", "missing keyword"},
        {" OK\r\n", "missing tag"},
        {"* LIST (a b\r\n", "unclosed list"},
        {"* LIST a) b\r\n", "unbalanced parenthesis"},
        {"* LIST \"a\rb\"\r\n", "line break in quoted string"},
        {"* OK [ALERT\r\n", "unclosed response code"},
        {"* 1 FETCH (BODY[1 {3}\r\nabc)\r\n", "unclosed section"},
        {"* 99999999999 EXISTS\r\n", "number out of range"},
        {"* LIST {}\r\n", "literal without size"},
        {"* LIST {3x}\r\n", "malformed literal size"},
        {"* OK x\ry\r\n", ""},
    };
    for (const auto& c : cases) {
        auto p = parse_response(c.bytes, small);
        if (c.error.empty()) {
            EXPECT_TRUE(p.has_value()) << c.bytes << ": " << p.error();
        } else {
            ASSERT_FALSE(p.has_value()) << c.bytes;
            EXPECT_EQ(p.error(), c.error) << c.bytes;
        }
    }
}

// The bounds in force: a message literal up to 64 MiB is awaited, any other up to 1 MiB; one byte more is
// refused as soon as the size is read.
TEST(ImapResponseParser, DefaultLiteralBounds) {
    auto announce = [](std::string head, std::size_t size) {
        return parse_response(head + " {" + std::to_string(size) + "}\r\n");
    };
    const std::size_t mib = 1u << 20;
    auto message = announce("* 1 FETCH (UID 3 BODY[]", 64 * mib);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->response);
    EXPECT_GT(message->need, 64 * mib);
    EXPECT_EQ(announce("* 1 FETCH (UID 3 BODY[]", 64 * mib + 1).error(), "literal too large");
    EXPECT_TRUE(announce("* LIST () \"/\"", mib));
    EXPECT_EQ(announce("* LIST () \"/\"", mib + 1).error(), "literal too large");
    EXPECT_EQ(announce("* 1 FETCH (ENVELOPE", mib + 1).error(), "literal too large");
}

// What the framer says after each byte that arrives alone: the response's end once it is whole, or the
// first refusal. It must never end a response earlier or later than the parser does.
std::expected<std::size_t, std::string> frame_bytewise(std::string_view bytes, const Limits& limits = {}) {
    Framer framer(limits);
    for (std::size_t n = 1; n <= bytes.size(); ++n) {
        auto end = framer.scan(bytes.substr(0, n));
        if (!end || *end > 0) return end;
    }
    return std::size_t{0};
}

TEST(ImapFramer, EndsEachResponseWhereTheParserDoes) {
    std::string body = "Subject: x\r\n\r\n(hi) {3}\r\n";
    std::vector<std::string> answers = {
        "* OK [UIDVALIDITY 1] text that ends like a literal {5}\r\n* 2 EXISTS\r\n",
        "+ go on {12}\r\nmore\r\n",
        "a1 OK done {3}\r\n",
        "* 12 FETCH (FLAGS (\\Seen) BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
            " BODY[HEADER.FIELDS (SUBJECT)] {12}\r\nSubject: x\r\n UID 4)\r\n* 3 EXPUNGE\r\n",
        "* LIST () NIL {0}\r\n\r\n",
        "* LIST () \"/\" ~{3}\r\nA\nB\r\n",
        "* SEARCH 1 2 3\n",
        "* OK[X (0] y {3}\r\nabc\r\n",  // a section glued to OK makes a keyword: data with a literal
    };
    for (const auto& bytes : answers) {
        auto p = parse_response(bytes);
        ASSERT_TRUE(p && p->response) << bytes;
        auto end = frame_bytewise(bytes);
        ASSERT_TRUE(end) << bytes << ": " << end.error();
        EXPECT_EQ(*end, p->consumed) << bytes;
    }
    // A proper prefix stays incomplete.
    const std::string& fetch = answers[3];
    EXPECT_EQ(frame_bytewise(std::string_view(fetch).substr(0, fetch.find(" UID 4)"))).value_or(99), 0u);
}

TEST(ImapFramer, BoundsHoldWhileBytesAreMissing) {
    Limits small;
    small.line = 64;
    small.other_literal = 100;
    small.message_literal = 1000;
    small.response = 3000;
    struct Case {
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases = {
        {"* OK " + std::string(100, 'x'), "line too long"},
        {"* LIST () \"/\" {101}\r\n", "literal too large"},
        {"* 1 FETCH (UID 1 BODY[]<0> {1001}\r\n", "literal too large"},
        {"* 1 FETCH (BODY[HEADER.FIELDS (A B)] {1001}\r\n", "literal too large"},
        {"* 1 FETCH (BODY[] {99999999999999999999}\r\n", "literal too large"},
        {"* 1 FETCH (BODY[] {1000}\r\n" + std::string(1000, 'x') + " BODY[1] {1000}\r\n" + std::string(1000, 'x') +
             " BODY[2] {1000}\r\n" + std::string(1000, 'x') + " BODY[3] {1000}\r\n",
         "response too large"},
    };
    for (const auto& c : cases) {
        auto end = frame_bytewise(c.bytes, small);
        ASSERT_FALSE(end) << c.bytes.substr(0, 60);
        EXPECT_EQ(end.error(), c.error) << c.bytes.substr(0, 60);
    }
    // A message may be larger than other values; it is awaited.
    EXPECT_EQ(frame_bytewise("* 1 FETCH (BODY[] {1000}\r\n", small).value_or(99), 0u);
}

// A short line of many small values costs memory far beyond its bytes: the values are bounded by their
// size in memory, not only by their count (an unsolicited structure of 200000 parts).
TEST(ImapResponseParser, ManySmallValuesAreBoundedByTheirMemory) {
    std::string line = "* 1 FETCH (UID 7 BODYSTRUCTURE (";
    for (int i = 0; i < 200000; ++i) line += "(NIL NIL)";  // 600000 values in 2 MB
    line += " \"MIXED\"))\r\n";
    Limits wide;
    wide.line = 16u << 20;
    auto p = parse_response(line, wide);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "response too large");
    // A few thousand parts are fine.
    std::string small = "* 1 FETCH (UID 7 BODYSTRUCTURE (";
    for (int i = 0; i < 2000; ++i) small += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0)";
    small += " \"MIXED\"))\r\n";
    EXPECT_TRUE(parse_response(small, wide) && parse_response(small, wide)->response);
}

TEST(ImapQuote, EscapesAndRefusesLineBreaks) {
    EXPECT_EQ(quote("pa\"ss\\wört").value(), "\"pa\\\"ss\\\\wört\"");
    EXPECT_EQ(quote("").value(), "\"\"");
    for (std::string bad : {"a\nb", "a\rb", "\r\n"}) {
        auto q = quote(bad);
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().kind, Failure::Kind::validate);
        EXPECT_EQ(q.error().text, "validate: text holds a line break");
    }
}

// The fuzzer's seeds (real dovecot answers) and every input it ever found failing: each is read response
// by response to its end or to a clean refusal.
TEST(ImapResponseParser, FuzzSeedsAndRegressions) {
    std::size_t files = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        auto dir = std::filesystem::path(VARNELO_TEST_SOURCE_DIR) / ".." / "fuzz" / folder / "imap_response";
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            ++files;
            std::string bytes = test::read_file(entry.path());
            std::string_view rest(bytes);
            std::size_t responses = 0;
            while (!rest.empty()) {
                auto p = parse_response(rest);
                if (!p || !p->response) break;
                ASSERT_GT(p->consumed, 0u);
                Framer framer(Limits{});
                EXPECT_EQ(framer.scan(rest).value_or(0), p->consumed) << entry.path();
                rest.remove_prefix(p->consumed);
                ++responses;
            }
            if (std::string_view(folder) == "corpus") {
                EXPECT_TRUE(rest.empty()) << entry.path();
                EXPECT_GE(responses, 3u) << entry.path();
            }
        }
    }
    EXPECT_GE(files, 6u);
}

}  // namespace
}  // namespace vn::bridge::imap
