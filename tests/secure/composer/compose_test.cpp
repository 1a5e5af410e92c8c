// The composer's bytes: header order and forms, the body structure, attachment failures and the refusal
// of header properties that would break out of their line.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "composer_fixture.h"
#include "secure/composer/compose.h"

namespace vn::test {
namespace {

using secure::AttachmentBlobs;
using secure::compose_message;

// Each generated token starts with this field, so the expected texts write TOKEN and fixed() fills
// it in.
constexpr std::string_view kToken = "184e1547bfe4b600";  // the fixed time in nanoseconds, hex

// Each call gets its own FixedSources, so the counter inside the tokens starts again at 1. A
// failed composition is recorded as a test failure and gives an empty string, so the caller's
// comparisons still run.
std::string compose_text(const json& email, const AttachmentBlobs& blobs = {}) {
    FixedSources sources;
    auto bytes = compose_message(email, blobs, sources);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().text());
    return bytes ? to_string(*bytes) : std::string();
}

// Keeps the line end of the last header but not the blank line after it. The message must contain
// that blank line: without one, npos + 2 wraps round to 1.
std::string header_block(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }

std::string fixed(std::string text) {
    // Ends because the replacement itself does not contain "TOKEN".
    for (std::size_t at; (at = text.find("TOKEN")) != std::string::npos;) text.replace(at, 5, kToken);
    return text;
}

TEST(ComposeMessage, MinimalEmailHasTheFixedHeaderOrderAndALineFeedBody) {
    // From these two properties the composer adds the rest. With no body given it still writes a
    // text/plain part, whose whole content is the final CR LF after the blank line.
    EXPECT_EQ(compose_text({{"from", {{{"email", "anna@example.org"}}}}, {"subject", "Hallo"}}),
              fixed("From: <anna@example.org>\r\n"
                    "Subject: Hallo\r\n"
                    "Message-ID: <TOKEN.1.abc@composer.test>\r\n"
                    "Date: Tue, 1 Jul 2025 09:05:03 +0000\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                    "Content-Transfer-Encoding: 7bit\r\n"
                    "\r\n"
                    "\r\n"));
}

TEST(ComposeMessage, TextHtmlAndAttachmentNestAlternativeInMixed) {
    json email = {
        {"from", {{{"email", "anna@example.org"}, {"name", "Anna"}}}},
        {"to", {{{"email", "bob@example.org"}}}},
        {"subject", "Bericht"},
        {"textBody", {{{"partId", "t"}}}},
        {"htmlBody", {{{"partId", "h"}}}},
        {"bodyValues", {{"t", {{"value", "Text"}}}, {"h", {{"value", "<p>Text</p>"}}}}},
        {"attachments", {{{"blobId", "B1"}, {"type", "application/pdf"}, {"name", "a.pdf"}}}},
    };
    // The counter shows the order in which tokens are drawn: 1 for the Message-ID, 2 for the outer
    // mixed boundary, 3 for the alternative inside it. The CR LF in front of each boundary belongs
    // to the boundary, so "Text" gets no line end of its own. The four bytes "%PDF" become
    // JVBERg==.
    EXPECT_EQ(compose_text(email, {{"B1", to_bytes("%PDF")}}),
              fixed("From: \"Anna\" <anna@example.org>\r\n"
                    "To: <bob@example.org>\r\n"
                    "Subject: Bericht\r\n"
                    "Message-ID: <TOKEN.1.abc@composer.test>\r\n"
                    "Date: Tue, 1 Jul 2025 09:05:03 +0000\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"TOKEN_2_abc\"\r\n"
                    "\r\n"
                    "\r\n--TOKEN_2_abc\r\n"
                    "Content-Type: multipart/alternative; boundary=\"TOKEN_3_abc\"\r\n"
                    "\r\n"
                    "\r\n--TOKEN_3_abc\r\n"
                    "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                    "Content-Transfer-Encoding: 7bit\r\n"
                    "\r\n"
                    "Text"
                    "\r\n--TOKEN_3_abc\r\n"
                    "Content-Type: text/html; charset=\"utf-8\"\r\n"
                    "Content-Transfer-Encoding: 7bit\r\n"
                    "\r\n"
                    "<p>Text</p>"
                    "\r\n--TOKEN_3_abc--\r\n"
                    "\r\n--TOKEN_2_abc\r\n"
                    "Content-Type: application/pdf\r\n"
                    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n"
                    "\r\n"
                    "JVBERg==\r\n"
                    "\r\n--TOKEN_2_abc--\r\n"));
}

TEST(ComposeMessage, HeaderListRules) {
    struct Case {
        const char* what;
        json email;
        std::string headers;  // the header block up to Message-ID
    };
    json anna = {{"email", "anna@example.org"}};
    // From and Subject are written even when empty, while the other address headers vanish if no
    // usable address is left. Byte order puts capitals before small letters, hence Alpha, Zeta,
    // importance. The ":asText" ending is dropped from the name, and the double and trailing
    // spaces in Alpha's value are kept.
    const Case cases[] = {
        {"no from, no subject", json::object(), "From: \r\nSubject: \r\n"},
        {"not an object", json::array(), "From: \r\nSubject: \r\n"},
        {"empty and unusable address lists give no header",
         {{"to", json::array()}, {"cc", {{{"name", "x"}}, {{"email", 5}}, "a@b"}}, {"subject", 7}},
         "From: \r\nSubject: \r\n"},
        {"empty, null and non-string names are no names",
         {{"from", {{{"email", "a@b"}, {"name", ""}}}},
          {"to", {{{"email", "c@d"}, {"name", nullptr}}, {{"email", "e@f"}, {"name", 3}}}}},
         "From: <a@b>\r\nTo: <c@d>, <e@f>\r\nSubject: \r\n"},
        {"address headers in their order",
         {{"replyTo", {anna}}, {"bcc", {anna}}, {"cc", {anna}}, {"to", {anna}}, {"from", {anna}}},
         "From: <anna@example.org>\r\nTo: <anna@example.org>\r\nCc: <anna@example.org>\r\n"
         "Bcc: <anna@example.org>\r\nReply-To: <anna@example.org>\r\nSubject: \r\n"},
        {"threading ids: strings only",
         {{"inReplyTo", {"a@x", 5}}, {"references", {"r1@x", nullptr, "r2@x"}}},
         "From: \r\nSubject: \r\nIn-Reply-To: <a@x>\r\nReferences: <r1@x> <r2@x>\r\n"},
        {"header properties in byte order of their names, x-varnelo and non-strings skipped",
         {{"header:importance", "low"},
          {"header:Zeta:asText", "z"},
          {"header:Alpha", "a  b "},
          {"header:X-Varnelo-Encrypt:asText", "1"},
          {"header:x-VARNELO-sign", "1"},
          {"header:Disposition-Notification-To:asAddresses", {anna}},
          {"headers", "not one"}},
         "From: \r\nSubject: \r\nAlpha: a  b \r\nZeta: z\r\nimportance: low\r\n"},
    };
    for (const auto& c : cases) {
        auto text = compose_text(c.email);
        // Message-ID is the first header after the ones under test, so the cut leaves exactly the
        // part each case describes.
        EXPECT_EQ(text.substr(0, text.find("Message-ID:")), c.headers) << c.what;
    }
}

TEST(ComposeMessage, HeaderPropertiesReplaceGeneratedHeadersOfTheExactName) {
    auto text = compose_text({{"header:Date:asText", "Mon, 2 Jun 2025 08:00:00 +0200"},
                              {"header:Message-ID", "<own@id>"},
                              {"header:MIME-Version", "1.0"}});
    // The three properties move up behind Subject, sorted by byte: "MIME-Version" comes before
    // "Message-ID" because 'I' (0x49) is below 'e' (0x65). Each of them appears once, so the
    // generated one is left out, and the content headers still follow.
    EXPECT_EQ(header_block(text),
              "From: \r\nSubject: \r\nDate: Mon, 2 Jun 2025 08:00:00 +0200\r\nMIME-Version: 1.0\r\n"
              "Message-ID: <own@id>\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: 7bit\r\n");
}

TEST(ComposeMessage, HeaderPropertiesThatWouldBreakTheirLineAreRefused) {
    // A line break is refused unless a space or tab follows it, which is why even the trailing one
    // in "a\r\n" fails. "header:" and "header::asText" both leave an empty name, and a space or a
    // non-ASCII letter makes a name unusable. The string with the NUL needs its length given, or
    // it would end after "a".
    const std::pair<const char*, json> refused[] = {
        {"header:X-A", "a\r\nBcc: evil@example.org"},
        {"header:X-A", "a\nBcc: evil@example.org"},
        {"header:X-A", "a\rb"},
        {"header:X-A", "a\r\n"},
        {"header:X-A", std::string("a\0b", 3)},
        {"header:Bad Name", "v"},
        {"header:", "v"},
        {"header::asText", "v"},
        {"header:N\xc3\xa4me", "v"},
    };
    for (const auto& [key, value] : refused) {
        FixedSources sources;
        auto result = compose_message({{key, value}, {"subject", "s"}}, {}, sources);
        // Stops the test here, because the next line reads the error, which exists only if
        // composing failed.
        ASSERT_FALSE(result) << key << " " << value.dump();
        EXPECT_EQ(result.error().message, secure::kInvalidHeader);
    }
    // Folds are kept, a folding bare line feed becomes CR LF.
    auto text = compose_text({{"header:X-A", "a\r\n b"}, {"header:X-B", "c\n\td"}});
    EXPECT_NE(text.find("X-A: a\r\n b\r\nX-B: c\r\n\td\r\n"), std::string::npos) << text;
}

TEST(ComposeMessage, AttachmentFailuresAndDefaults) {
    AttachmentBlobs blobs{{"B1", to_bytes("one")}};
    // Turns either outcome into a string, so success and the different errors can be compared in
    // the same way.
    auto fails = [&](json attachments) {
        FixedSources sources;
        auto r = compose_message({{"attachments", attachments}}, blobs, sources);
        return r ? std::string("composed") : r.error().message;
    };
    EXPECT_EQ(fails({{{"blobId", 5}}}), secure::kAttachmentWithoutId);
    // A bare string in the list is not an object with a blobId, so it gets the same error as an id
    // of the wrong type.
    EXPECT_EQ(fails({"B1"}), secure::kAttachmentWithoutId);
    // The first blob is there and the second is not. The whole message fails; it is not composed
    // with one attachment fewer.
    EXPECT_EQ(fails({{{"blobId", "B1"}}, {{"blobId", "B2"}}}), secure::kAttachmentMissing);
    EXPECT_EQ(fails(json::object()), "composed");  // not an array: no attachments

    auto text = compose_text({{"attachments", {{{"blobId", "B1"}}, {{"blobId", "B1"}, {"type", ""}, {"name", ""}}}}},
                             blobs);
    // The first Content-Type in the text has to be the multipart one. If it were absent, the left
    // side would be npos and the comparison would fail.
    EXPECT_EQ(text.find("Content-Type: multipart/mixed"), text.find("Content-Type:")) << text;
    // A missing type and an empty one both become application/octet-stream, but the names differ:
    // a missing name becomes "Anhang", an empty one stays empty.
    std::string defaults =
        "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"Anhang\"\r\n";
    std::string empty = "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"\"\r\n";
    EXPECT_NE(text.find(defaults), std::string::npos) << text;
    EXPECT_NE(text.find(empty), std::string::npos) << text;
}

TEST(ComposeMessage, InlineAttachmentsCarryTheirIdAndNoFileName) {
    AttachmentBlobs blobs{{"img", Bytes{0x89, 'P', 'N', 'G'}}};
    // The three attachments cover where the Content-ID comes from: the cid if there is one,
    // otherwise the name, and a cid with control characters in it.
    auto text = compose_text({{"htmlBody", {{{"partId", "h"}}}},
                              {"bodyValues", {{"h", {{"value", "<img src=\"cid:logo\">"}}}}},
                              {"attachments",
                               {{{"blobId", "img"}, {"type", "image/png"}, {"disposition", "inline"}, {"cid", "logo"}},
                                {{"blobId", "img"}, {"type", "image/png"}, {"disposition", "inline"}, {"name", "b.png"}},
                                {{"blobId", "img"}, {"disposition", "inline"}, {"cid", "x\r\nBcc: e@x"}}}}},
                             blobs);
    // The four blob bytes 89 50 4E 47 encode to iVBORw==.
    EXPECT_NE(text.find("Content-Type: image/png\r\nContent-Disposition: inline\r\nContent-ID: <logo>\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Content-ID: <b.png>\r\n"), std::string::npos);
    // Only the CR and LF are taken out, so "x\r\nBcc: e@x" stays one header value instead of
    // starting a Bcc line.
    EXPECT_NE(text.find("Content-ID: <xBcc: e@x>\r\n"), std::string::npos);  // controls cannot end the line
    // Holds for the whole message, so the inline part named b.png has no file name either.
    EXPECT_EQ(text.find("filename"), std::string::npos);
}

TEST(ComposeMessage, LongAndEncodedHeadersFoldWithinTheLineLimit) {
    json to = json::array();
    for (int i = 0; i < 8; ++i) to.push_back({{"email", fmt::format("person{}@example.org", i)}, {"name", "J\xc3\xbcrgen"}});
    std::string subject;
    // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
    // and the "e" would become part of it.
    for (int i = 0; i < 12; ++i) subject += "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln ";
    subject += "Ende";
    // The three ids with their brackets and spaces make 114 characters, so References cannot fit
    // on one line either.
    auto text = compose_text({{"to", to}, {"subject", subject}, {"references", json::array({
        "first-reference-id-0001@example.org", "second-reference-id-0002@example.org",
        "third-reference-id-0003@example.org"})}});
    auto block = header_block(text);
    // Walks the block line by line. It ends in CR LF, so the search finds a line end each time,
    // and the length compared with 76 leaves those two characters out.
    for (std::size_t at = 0, next; at < block.size(); at = next + 2) {
        next = block.find("\r\n", at);
        EXPECT_LE(next - at, 76u) << block.substr(at, next - at);
    }
    EXPECT_NE(block.find("Subject: =?utf-8?"), std::string::npos) << block;
    EXPECT_NE(block.find(">,\r\n\t"), std::string::npos) << block;  // folds between addresses
}

TEST(ComposeSources, TokensDifferOnOneThreadAndAcrossThreads) {
    auto& sources = secure::system_compose_sources();
    // One set for each thread, so the inserts need no lock. The vector has its full size before
    // the threads start, which keeps their references valid.
    std::vector<std::set<std::string>> seen(4);
    std::vector<std::thread> threads;
    for (auto& set : seen)
        threads.emplace_back([&sources, &set] {
            for (int i = 0; i < 500; ++i) set.insert(sources.unique_token('.'));
        });
    for (auto& t : threads) t.join();
    std::set<std::string> all;
    for (auto& set : seen) {
        // 500 entries mean no repeats within one thread; the total of 4 x 500 = 2000 below rules
        // out repeats between threads.
        EXPECT_EQ(set.size(), 500u);
        all.insert(set.begin(), set.end());
    }
    EXPECT_EQ(all.size(), 2000u);
    std::string token = *all.begin();
    // Two separators make three fields, all in lower-case hex.
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef."), std::string::npos) << token;
    // A time before 1970 gives 0 and not a negative or wrapped number, and 0x10 is printed in hex
    // without a prefix.
    EXPECT_EQ(secure::format_unique_token(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 0, 0x10, '_'),
              "0_0_10");

    auto bytes = compose_message(json::object(), {}, sources);
    ASSERT_TRUE(bytes);
    std::string text = to_string(*bytes);
    // 13 is the length of "Message-ID: <", so the id starts right behind the bracket.
    auto id = text.substr(text.find("Message-ID: <") + 13);
    id = id.substr(0, id.find(">\r\n"));
    EXPECT_EQ(id.substr(id.find('@') + 1), sources.host_name());
}

TEST(ComposeSources, MessageIdHost) {
    EXPECT_EQ(secure::message_id_host("mail-01.example.org"), "mail-01.example.org");
    // Each of these would spoil the id: an empty name, a space, empty labels, a non-ASCII letter,
    // and a ">" that would close the id early. All fall back to localhost.
    for (const char* bad : {"", "bad host", "a..b", ".a", "b.", "h\xc3\xb6st", "a>b"})
        EXPECT_EQ(secure::message_id_host(bad), "localhost") << bad;
}

}  // namespace
}  // namespace vn::test
