// The choice of 7bit, quoted-printable or base64 and the quoted-printable writer.
#include <gtest/gtest.h>

#include "composer_fixture.h"
#include "secure/composer/transfer_encoding.h"

namespace vn::test {
namespace {

using secure::ContentRules;
using secure::TransferEncoding;

TEST(TransferEncoding, Choice) {
    constexpr auto text = ContentRules::text;
    constexpr auto binary = ContentRules::binary;
    constexpr auto seven = TransferEncoding::seven_bit;
    constexpr auto qp = TransferEncoding::quoted_printable;
    constexpr auto b64 = TransferEncoding::base64;
    struct Case {
        const char* what;
        std::string content;
        ContentRules rules;
        TransferEncoding expected;
    };
    // The line length counts the line end as it stands in the input: 76 characters and LF make 77
    // and pass, with CR LF they make 78 and do not. The base64 cases are those where escapes cost
    // more: the Cyrillic text has 18 non-ASCII bytes and a space, 55 characters as
    // quoted-printable against 28 as base64. The literal with the umlauts is split before "e"
    // because that letter would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"short ASCII lines", "Hallo\nWelt\r\n", text, seven},
        {"empty", "", text, seven},
        {"a line of 77 with its line end", std::string(76, 'a') + "\n", text, seven},
        {"a line of 78 with its line end", std::string(76, 'a') + "\r\n", text, qp},
        {"a last line of 78", std::string(78, 'a'), text, qp},
        {"a few umlauts", "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen, wir sehen uns bald wieder.\n", text, qp},
        {"mostly non-ASCII", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80", text, b64},
        {"DEL", "Hallo\x7fWelt", text, qp},
        {"ends with a space", "Hallo Welt ", text, qp},
        {"space before a line end", "Hallo \nWelt", text, qp},
        {"tab before CR LF", "Hallo\t\r\nWelt", text, qp},
        {"a bare CR", "Hallo\rWelt", text, qp},
        {"a NUL", std::string("Hallo\0Welt", 10), text, qp},
        {"a CR at the end", "Hallo Welt\r", text, qp},
        {"binary rules: bare LF", "Hallo\nWelt", binary, qp},
        {"binary rules: CR LF only", "a\r\nb", binary, seven},
        {"binary rules: blank before a line end is fine", "a \r\nb", binary, seven},
        {"binary rules: many line ends", "a\nb\nc\nd\n", binary, b64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secure::choose_transfer_encoding(as_bytes(c.content), c.rules), c.expected) << c.what;
}

// append_encoded adds to the string it is given, so each call starts from an empty one and returns
// just this content's encoding.
std::string encoded(std::string_view content, TransferEncoding e, ContentRules rules) {
    std::string out;
    secure::append_encoded(out, as_bytes(content), e, rules);
    return out;
}

TEST(TransferEncoding, QuotedPrintableForms) {
    constexpr auto qp = TransferEncoding::quoted_printable;
    // Under text rules LF and CR LF both come out as CR LF. A blank is escaped only where it would
    // end a line or the content: the space before LF becomes =20 and the tab before CR LF =09,
    // while the space after "d" stays.
    EXPECT_EQ(encoded("a=b \nc\t\r\nd \xc3\xa4 ", qp, ContentRules::text), "a=3Db=20\r\nc=09\r\nd =C3=A4=20");
    // The explicit length of 4 keeps the NUL in the string; a plain literal would end before it.
    EXPECT_EQ(encoded(std::string("x\ry\0", 4), qp, ContentRules::text), "x=0Dy=00");
    // Under binary rules line ends are data, so CR and LF are escaped byte by byte and no real
    // line break appears in the output.
    EXPECT_EQ(encoded("a\r\nb\n", qp, ContentRules::binary), "a=0D=0Ab=0A");
    EXPECT_EQ(encoded("a\nb", TransferEncoding::seven_bit, ContentRules::text), "a\r\nb");
    EXPECT_EQ(encoded("a\nb", TransferEncoding::seven_bit, ContentRules::binary), "a\nb");
    // Text rules turn LF into CR LF before the base64 step: "YQ0KYg==" holds the four bytes of
    // "a\r\nb", whereas "YQpi" below holds the three bytes as given.
    EXPECT_EQ(encoded("a\nb", TransferEncoding::base64, ContentRules::text), "YQ0KYg==\r\n");
    EXPECT_EQ(encoded("a\nb", TransferEncoding::base64, ContentRules::binary), "YQpi\r\n");

    // Soft breaks keep every encoded line, its "=" included, within 76 characters, and an encoded byte is
    // never split.
    std::string long_text;
    // Each round gives 12 encoded characters, 480 in all, so soft breaks are needed. The input has
    // no line end, hence every CR LF in the output must be a soft break.
    for (int i = 0; i < 40; ++i) long_text += "abc\xc3\xa4=";
    auto out = encoded(long_text, qp, ContentRules::text);
    std::string joined;
    for (std::size_t at = 0; at < out.size();) {
        auto end = out.find("\r\n", at);
        // The last line has no CR LF after it; setting its end to the size of the output exempts
        // it from the "=" check and lets the loop finish.
        if (end == std::string::npos) end = out.size();
        auto line = out.substr(at, end - at);
        EXPECT_LE(line.size(), 76u) << line;
        if (end < out.size()) {
            ASSERT_EQ(line.back(), '=') << line;
            // The "=" of the soft break is not content; with it removed, the joined lines must
            // equal the encoding without breaks.
            line.pop_back();
        }
        joined += line;
        at = end + 2;
    }
    std::string expect;
    for (int i = 0; i < 40; ++i) expect += "abc=C3=A4=3D";
    EXPECT_EQ(joined, expect);
}

}  // namespace
}  // namespace vn::test
