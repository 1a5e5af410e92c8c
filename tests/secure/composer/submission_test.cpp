// The helpers around the composer: Bcc removal, the MIME-Version join, boundaries and base64 lines.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "composer_fixture.h"
#include "secure/composer/submission.h"
#include "secure/composer/transfer_encoding.h"

namespace vn::test {
namespace {

// Each case is one whole message, passed through strip_bcc_header and compared byte for byte, so a
// line end lost or added beside a removed header fails as well.
TEST(StripBccHeader, DropsBccLinesOfTheHeaderBlockOnly) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    // The first case removes four physical lines: "BCC: x@y," with its two continuations, one
    // folded with a space and one with a tab, and then "bcc:q@y", which has no blank after the
    // colon. "Bcc :3" stays because the colon must follow the name directly.
    const Case cases[] = {
        {"any case, with folded continuation lines",
         "From: a\r\nBCC: x@y,\r\n z@y\r\n\tw@y\r\nbcc:q@y\r\nTo: b\r\n\r\nbody",
         "From: a\r\nTo: b\r\n\r\nbody"},
        {"a name that only begins with Bcc stays", "Bccx: 1\r\nBcc-Copy: 2\r\nBcc :3\r\n\r\n",
         "Bccx: 1\r\nBcc-Copy: 2\r\nBcc :3\r\n\r\n"},
        {"body lines stay", "Subject: s\r\n\r\nBcc: in the body\r\n", "Subject: s\r\n\r\nBcc: in the body\r\n"},
        {"without an empty line all is headers; the last line may lack its line end", "To: a\r\nBcc: b\r\n z",
         "To: a\r\n"},
        {"short lines stay", "a\r\nbc\r\nBcc: x\r\n\r\n", "a\r\nbc\r\n\r\n"},
        {"continuations of other headers stay", "To: a,\r\n b\r\nBcc: c\r\nX: d\r\n\r\n", "To: a,\r\n b\r\nX: d\r\n\r\n"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(secure::strip_bcc_header(as_bytes(c.in))), c.out) << c.what;
}

TEST(PrependMimeVersion, JoinsOuterHeadersExtraLinesAndTheEntity) {
    // The extra lines are handed over without a final CR LF. The join has to add it, or
    // "MIME-Version" would run on from the last extra header; with nullopt nothing is put between
    // the outer headers and "MIME-Version".
    auto joined = [](std::optional<std::string_view> extra) {
        return to_string(secure::prepend_mime_version(as_bytes("From: a\r\nTo: b\r\n"), extra,
                                                      as_bytes("Content-Type: text/plain\r\n\r\nx")));
    };
    EXPECT_EQ(joined(std::nullopt), "From: a\r\nTo: b\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nx");
    EXPECT_EQ(joined("X-Varnelo-Client: app/1.0.2\r\nX-Varnelo-Disclaimer: skip"),
              "From: a\r\nTo: b\r\nX-Varnelo-Client: app/1.0.2\r\nX-Varnelo-Disclaimer: skip\r\n"
              "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nx");
}

TEST(RandomBoundary, PrefixAndThirtyTwoHexDigits) {
    FixedSources fixed;
    // The fixed source yields the bytes 00 to 0f, so the 16 random bytes can be read off as 32 hex
    // digits; with the four characters of "vnp-" that makes the 36 checked below.
    EXPECT_EQ(secure::random_boundary(fixed), "vnp-000102030405060708090a0b0c0d0e0f");
    auto a = secure::random_boundary();
    auto b = secure::random_boundary();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 36u);
    EXPECT_TRUE(a.starts_with("vnp-"));
    // The search starts at index 4 because the prefix itself holds characters that are not hex
    // digits.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos) << a;
}

TEST(MimeBase64Lines, SeventySixCharacterLinesEachEndedByCrLf) {
    EXPECT_EQ(secure::mime_base64_lines({}), "");
    EXPECT_EQ(secure::mime_base64_lines(as_bytes("ab")), "YWI=\r\n");
    // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, exactly one line, with no
    // empty line after it. Bytes of 0xff encode as "/" throughout; a 58th byte starts a second
    // line, "/w==".
    auto one = secure::mime_base64_lines(Bytes(57, 0xff));
    EXPECT_EQ(one, std::string(76, '/') + "\r\n");
    auto two = secure::mime_base64_lines(Bytes(58, 0xff));
    EXPECT_EQ(two, std::string(76, '/') + "\r\n/w==\r\n");
    // Long inputs are encoded in blocks; the lines run on across them unbroken.
    Bytes big(57 * 1024 * 3 + 10);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    auto text = secure::mime_base64_lines(big);
    std::string joined;
    // A full line takes 76 + 2 = 78 characters, so this fixed step only lands on line starts while
    // every earlier line is full. The assertion in the loop stops the test at the first line that
    // breaks this, and lets a line be shorter only if its CR LF ends the text.
    for (std::size_t at = 0; at < text.size(); at += 78) {
        auto line = text.substr(at, text.find("\r\n", at) - at);
        ASSERT_TRUE(line.size() == 76 || at + line.size() + 2 == text.size()) << at;
        joined += line;
    }
    // Padding may stand only at the very end: the input is a multiple of 57 bytes plus 10, so the
    // last line has 16 characters, and the joined lines must decode as one base64 string.
    EXPECT_EQ(base64_decode(joined), big);
}

}  // namespace
}  // namespace vn::test
