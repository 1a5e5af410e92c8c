// Hostile messages against the MIME wrapper's bounds: nesting, number of parts and decoded size. Past a
// bound the message keeps what was read before it, marked truncated; nothing crashes.
#include <gtest/gtest.h>

#include "bridge/private_email.h"
#include "mime/mime_message.h"

namespace vn::test {
namespace {

using mime::mime_parser_input_size;
using mime::MimeLimits;
using mime::PartKind;
using mime::parse_mime_message;

// `levels` multiparts nested in one another, the innermost holding a text; after the nested branch the
// root has a second child, a text part.
std::string nested(int levels) {
    std::string m = "Subject: tief\r\nContent-Type: multipart/mixed; boundary=\"r\"\r\n\r\n--r\r\n";
    for (int i = 0; i < levels; ++i)
        m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
    m += "Content-Type: text/plain\r\n\r\ninnen";
    // The closing lines, innermost first (appended in turn: prepending each would copy the whole tail).
    for (int i = levels - 1; i >= 0; --i) m += "\r\n--b" + std::to_string(i) + "--";
    return m + "\r\n--r\r\nContent-Type: text/plain\r\n\r\ndanach\r\n--r--\r\n";
}

// A multipart/mixed with `count` text parts of `size` bytes each.
std::string many(int count, std::size_t size = 1) {
    std::string m = "Subject: viele\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n";
    for (int i = 0; i < count; ++i) m += "--x\r\nContent-Type: text/plain\r\n\r\n" + std::string(size, char('a' + i % 26)) + "\r\n";
    return m + "--x--\r\n";
}

TEST(MimeBounds, NestingStopsAtItsDepthAndLaterSiblingsStay) {
    const struct {
        int levels;
        bool truncated;
    } cases[] = {{62, false}, {63, false}, {64, true}, {200, true}};
    for (const auto& c : cases) {
        auto parsed = parse_mime_message(as_bytes(nested(c.levels)));
        ASSERT_TRUE(parsed) << c.levels;
        const auto& parts = parsed->parts;
        EXPECT_EQ(parsed->truncated, c.truncated) << c.levels;
        // Root, the nested multiparts (depth 1 .. 64 at most), the innermost text when it is within
        // the depth, then the text after the branch.
        std::size_t multiparts = 1 + std::min(c.levels, 64);
        EXPECT_EQ(parts.size(), multiparts + (c.truncated ? 0 : 1) + 1) << c.levels;
        EXPECT_EQ(to_string(parts.back().content), "danach") << c.levels;
        EXPECT_EQ(parts.front().children, (std::vector<std::uint32_t>{1, std::uint32_t(parts.size() - 1)})) << c.levels;
    }
}

TEST(MimeBounds, PartCountAndDecodedSize) {
    auto counted = parse_mime_message(as_bytes(many(10000)));
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->parts.size(), 10000u);  // the root and 9999 texts
    EXPECT_TRUE(counted->truncated);
    EXPECT_EQ(counted->parts.front().children.size(), 9999u);
    auto fits = parse_mime_message(as_bytes(many(9999)));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->parts.size(), 10000u);
    EXPECT_FALSE(fits->truncated);

    // Decoded size, with a small bound: parts are kept whole while they fit; the first that does not
    // ends the list.
    const struct {
        std::size_t decoded;
        std::size_t parts;
    } sizes[] = {{300, 4}, {299, 3}, {100, 2}, {99, 1}, {0, 1}};
    for (const auto& c : sizes) {
        MimeLimits limits;
        limits.decoded = c.decoded;
        auto parsed = parse_mime_message(as_bytes(many(3, 100)), limits);
        ASSERT_TRUE(parsed) << c.decoded;
        EXPECT_EQ(parsed->parts.size(), c.parts) << c.decoded;
        EXPECT_EQ(parsed->truncated, c.parts < 4) << c.decoded;
        EXPECT_EQ(parsed->subject, "viele");
    }
    // A single-part message past the bound keeps its headers; its content is not read.
    MimeLimits small;
    small.decoded = 4;
    auto single = parse_mime_message(as_bytes("Subject: gross\r\nContent-Type: text/html\r\n\r\n<p>zu lang</p>\r\n"), small);
    ASSERT_TRUE(single);
    ASSERT_EQ(single->parts.size(), 1u);
    EXPECT_TRUE(single->truncated);
    EXPECT_EQ(single->parts[0].kind, PartKind::html);
    EXPECT_TRUE(single->parts[0].content.empty());
    EXPECT_EQ(single->subject, "gross");
}

// The parser gets no more of a message than the part bound can use: with room for 3 parts, up to 8
// opening delimiters or embedded messages; the message is cut before the 9th. Lines that only look like
// delimiters count only when the boundary is declared in a form this reading cannot decode.
TEST(MimeBounds, TheParserGetsWhatThePartBoundCanUse) {
    MimeLimits three;
    three.parts = 3;
    auto nth = [](const std::string& m, std::string_view line, int n) {
        std::size_t at = 0;
        for (int i = 0; i < n; ++i) at = m.find(line, i ? at + 1 : 0);
        return at;
    };
    std::string comments;
    for (int i = 0; i < 50; ++i) comments += "-- eine Zeile\r\n--x-\r\n--xy\r\n";
    auto with_comments = [&](const std::string& declaration) {
        return "Subject: s\r\nContent-Type: multipart/mixed; " + declaration +
               "\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\n" + comments + "--x--\r\n";
    };
    std::string embedded = "Subject: s\r\n";
    for (int i = 0; i < 20; ++i) embedded += "CONTENT-TYPE: (innen)\r\n Message/rfc822\r\n\r\n";
    embedded += "\r\ntext\r\n";
    const struct {
        const char* name;
        std::string raw;
        MimeLimits limits;
        std::size_t size;  // npos: the whole message
    } cases[] = {
        {"within", many(10), {}, std::string::npos},
        {"wide", many(10), three, nth(many(10), "--x\r\n", 9)},
        {"eight", many(8), three, std::string::npos},
        {"comments", with_comments("boundary=\"x\""), three, std::string::npos},
        {"declared loosely", with_comments("BOUNDARY = (Kommentar) x"), three, std::string::npos},
        {"undecoded form", with_comments("boundary*=''x"), three, nth(with_comments("boundary*=''x"), "\n--", 9) + 1},
        {"embedded", embedded, three, nth(embedded, "CONTENT-TYPE", 9)},
    };
    for (const auto& c : cases) {
        std::size_t expected = c.size == std::string::npos ? c.raw.size() : c.size;
        EXPECT_EQ(mime_parser_input_size(as_bytes(c.raw), c.limits), expected) << c.name;
    }
    auto cut = parse_mime_message(as_bytes(many(10)), three);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->truncated);
    EXPECT_EQ(cut->parts.size(), 3u);
}

// Declarations that never close (comments, quotes) make the scan before the parser no slower than one
// pass (each of these took minutes when every match was read to the message's end), and the part bound
// still cuts them.
TEST(MimeBounds, UnclosedCommentsAndQuotesCostOnePass) {
    std::string delimiters;
    for (int i = 0; i < 30000; ++i) delimiters += "--x\r\nContent-Type: text/plain\r\n\r\nt\r\n";
    auto repeated = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const struct {
        const char* name;
        std::string raw;
    } cases[] = {
        {"comments after the name",
         "Content-Type: multipart/mixed; boundary=x; " + repeated("boundary(", 100000) + "\r\n\r\n" + delimiters},
        {"quotes after the name",
         "Content-Type: multipart/mixed; boundary=x; " + repeated("boundary=\"x ", 100000) + "\r\n\r\n" + delimiters},
        {"comments in type fields", "Content-Type: multipart/mixed; boundary=x\r\n" + repeated("Content-Type: (x\r\n", 100000) +
                                        "\r\n" + delimiters},
    };
    for (const auto& c : cases) {
        const std::size_t size = mime_parser_input_size(as_bytes(c.raw));
        EXPECT_LT(size, c.raw.size()) << c.name;
        EXPECT_GT(size, 0u) << c.name;
    }
}

// A wide message far past the part bound: the parts within it are read, the rest never reaches the
// parser.
TEST(MimeBounds, AVeryWideMessageKeepsItsFirstParts) {
    const std::string raw = many(300000);
    EXPECT_LT(mime_parser_input_size(as_bytes(raw)), raw.size() / 10);
    auto parsed = parse_mime_message(as_bytes(raw));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->truncated);
    ASSERT_EQ(parsed->parts.size(), 10000u);
    EXPECT_EQ(to_string(parsed->parts.back().content), std::string(1, char('a' + 9998 % 26)));
}

// Far past every bound, through the Email object builder: the object shows what was read.
TEST(MimeBounds, HostileMessagesStillGiveAnEmail) {
    std::string endless_html = "Content-Type: text/html\r\n\r\n";
    for (int i = 0; i < 20000; ++i) endless_html += "<SCRIPT>x</sCrIpT>";
    endless_html += "<p>sichtbar</p>";
    const struct {
        const char* name;
        std::string raw;
        const char* preview;
    } cases[] = {
        {"deep", nested(20000), "danach"},
        {"embedded", [] {
             std::string m = "Subject: aussen\r\nContent-Type: multipart/mixed; boundary=\"e\"\r\n\r\n--e\r\nContent-Type: text/plain\r\n\r\nvorn\r\n--e\r\n";
             for (int i = 0; i < 20000; ++i) m += "Content-Type: message/rfc822\r\n\r\nSubject: innen\r\n";
             return m + "\r\ninnen\r\n--e--\r\n";
         }(),
         "vorn"},
        {"wide", many(30000), "a"},
        {"scripts", endless_html, "sichtbar"},
        {"unclosed", "Content-Type: multipart/mixed; boundary=\"u\"\r\n\r\n--u\r\nContent-Type: text/plain\r\n\r\noffen", "offen"},
    };
    for (const auto& c : cases) {
        bridge::ImapMessageData data{"bx.1.1", "INBOX", {}, std::nullopt, c.raw.size(), to_bytes(c.raw)};
        json email = bridge::imap_to_jmap_email(data);
        EXPECT_EQ(email["preview"], c.preview) << c.name;
        EXPECT_TRUE(email["bodyStructure"]["subParts"].is_array()) << c.name;
    }
}

}  // namespace
}  // namespace vn::test
