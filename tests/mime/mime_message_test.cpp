// The MIME wrapper: the flat part numbering, decoded contents, file names and raw header ranges.
#include <gtest/gtest.h>

#include "mime/mime_message.h"

namespace vn::test {
namespace {

using mime::MimeMessage;
using mime::PartKind;
using mime::parse_mime_message;

// mixed [ related [ alternative [ text, html ], inline image ], embedded message (itself multipart, one
// part here), attachment with an RFC 2231 name, attachment named only by Content-Type, a text in
// ISO-8859-1 with two Content-Disposition headers ].
const std::string kMessage =
    "From: Anna <anna@example.org>\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"
    " aus Bonn\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: multipart/related; boundary=\"r\"\r\n"
    "\r\n"
    "--r\r\n"
    "Content-Type: multipart/alternative; boundary=\"a\"\r\n"
    "\r\n"
    "--a\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Gr=C3=BC=C3=9Fe\r\n"
    "--a\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hallo</p>\r\n"
    "--a--\r\n"
    "--r\r\n"
    "Content-Type: image/png\r\n"
    "Content-Disposition: inline\r\n"
    "Content-ID: <logo@x>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0K\r\n"
    "--r--\r\n"
    "--m\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: innen\r\n"
    "Content-Type: multipart/mixed; boundary=\"i\"\r\n"
    "\r\n"
    "--i\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "innen\r\n"
    "--i--\r\n"
    "--m\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: ATTACHMENT; filename*=utf-8''B%C3%A4r%20Bericht.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERg==\r\n"
    "--m\r\n"
    "Content-Type: APPLICATION/X-Thing; name=\"=?utf-8?Q?K=C3=A4se.bin?=\"\r\n"
    "\r\n"
    "xyz\r\n"
    "--m\r\n"
    "Content-Type: text/plain; charset=iso-8859-1; name=\"alt.txt\"\r\n"
    "Content-Disposition: attachment; filename=\"first.txt\"\r\n"
    "Content-Disposition: inline\r\n"
    "Content-Transfer-Encoding: 8bit\r\n"
    "\r\n"
    "K\xe4se\r\n"
    "--m--\r\n";

std::string text(const Bytes& b) { return to_string(b); }

// Pre-order puts a part before its children and a whole branch before the next sibling: mixed is
// 0, related 1, alternative 2, its texts 3 and 4, the image 5. The embedded message is the single
// entry 6, and its inner parts get none.
TEST(MimeMessage, PartsInFlatPreOrderWithDecodedContent) {
    auto parsed = parse_mime_message(as_bytes(kMessage));
    ASSERT_TRUE(parsed);
    const auto& p = parsed->parts;
    struct Expect {
        PartKind kind;
        const char* type;
        std::optional<std::string> disposition, file_name;
    };
    // Types and dispositions are expected in lower case although the message writes
    // APPLICATION/X-Thing and ATTACHMENT.
    const Expect expected[] = {
        {PartKind::multipart, "multipart/mixed", {}, {}},
        {PartKind::multipart, "multipart/related", {}, {}},
        {PartKind::multipart, "multipart/alternative", {}, {}},
        {PartKind::text, "text/plain", {}, {}},
        {PartKind::html, "text/html", {}, {}},
        {PartKind::binary, "image/png", "inline", {}},
        {PartKind::message, "message/rfc822", {}, {}},
        {PartKind::binary, "application/pdf", "attachment", "B\xc3\xa4r Bericht.pdf"},
        {PartKind::binary, "application/x-thing", {}, "K\xc3\xa4se.bin"},
        {PartKind::text, "text/plain", "inline", "alt.txt"},  // the last disposition has no file name
    };
    // A fatal check, because the loop indexes expected by positions of p and would run past its
    // end if p were longer.
    ASSERT_EQ(p.size(), std::size(expected));
    for (std::size_t i = 0; i < p.size(); ++i) {
        EXPECT_EQ(p[i].kind, expected[i].kind) << i;
        EXPECT_EQ(p[i].content_type, expected[i].type) << i;
        EXPECT_EQ(p[i].disposition, expected[i].disposition) << i;
        EXPECT_EQ(p[i].file_name, expected[i].file_name) << i;
    }
    EXPECT_TRUE(p[0].content.empty());
    // The literal is split because a hex escape takes every hex digit that follows: \x9fe would be
    // read as one character.
    EXPECT_EQ(text(p[3].content), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(text(p[4].content), "<p>Hallo</p>");
    EXPECT_EQ(p[5].content, (Bytes{0x89, 'P', 'N', 'G', '\r', '\n'}));
    // An embedded message keeps its source bytes, inner delimiters included. The line break before
    // the outer delimiter is expected to stay here, while the texts of parts 3 and 4 end before
    // it.
    EXPECT_EQ(text(p[6].content), "Subject: innen\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n--i\r\n"
                                  "Content-Type: text/plain\r\n\r\ninnen\r\n--i--\r\n");
    EXPECT_EQ(text(p[7].content), "%PDF");
    EXPECT_EQ(text(p[9].content), "K\xc3\xa4se");  // converted from its charset
}

TEST(MimeMessage, RootHeadersInOrderWithTheirRawBytes) {
    auto parsed = parse_mime_message(as_bytes(kMessage));
    ASSERT_TRUE(parsed);
    const auto& headers = parsed->parts[0].headers;
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"From", "Subject", "MIME-Version", "Content-Type"}));
    // The lower-case lookup has to find "Subject", so names match without regard to case.
    const auto* subject = mime::last_header(headers, "subject");
    ASSERT_NE(subject, nullptr);
    // The raw range starts right after the colon and stops before the line break that ends the
    // header, so the leading blank and the fold are part of it. The decoded value drops that blank
    // and joins the two lines with one space.
    EXPECT_EQ(kMessage.substr(subject->raw_begin, subject->raw_end - subject->raw_begin),
              " =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n aus Bonn");
    EXPECT_EQ(subject->value, "Gr\xc3\xbc\xc3\x9f" "e aus Bonn");
    const auto& png = parsed->parts[5].headers;
    const auto* cid = mime::last_header(png, "Content-ID");
    ASSERT_NE(cid, nullptr);
    // Offsets of a nested part count from the start of the whole message, not of the part, or this
    // substr would cut elsewhere.
    EXPECT_EQ(kMessage.substr(cid->raw_begin, cid->raw_end - cid->raw_begin), " <logo@x>");
}

TEST(MimeMessage, AnEncodedCommaStaysInsideItsName) {
    // Decoding the header before splitting it would make two addresses of one name with a comma.
    const std::string message =
        "From: =?utf-8?Q?M=C3=BCller=2C_Hans?= <h@x>\r\n"
        "To: =?utf-8?Q?a=2C_b?= <ab@x>,\r\n"
        " \"Ernst, Emil\" <e@x>\r\n"
        "\r\nText\r\n";
    auto parsed = parse_mime_message(as_bytes(message));
    ASSERT_TRUE(parsed && parsed->from && parsed->to);
    ASSERT_EQ(parsed->from->size(), 1u);
    EXPECT_EQ((*parsed->from)[0].name, "M\xc3\xbcller, Hans");
    EXPECT_EQ((*parsed->from)[0].email, "h@x");
    // The first To name holds an encoded comma and the second a quoted one; only the bare comma
    // before the fold separates addresses, so the result is two entries, not four.
    ASSERT_EQ(parsed->to->size(), 2u);
    EXPECT_EQ((*parsed->to)[0].name, "a, b");
    EXPECT_EQ((*parsed->to)[1].name, "Ernst, Emil");
    EXPECT_EQ((*parsed->to)[1].email, "e@x");
}

TEST(MimeMessage, SinglePartAndUnreadableInput) {
    auto single = parse_mime_message(as_bytes("Subject: x\r\n\r\nbody\r\n"));
    ASSERT_TRUE(single);
    ASSERT_EQ(single->parts.size(), 1u);
    // Without a Content-Type the part counts as text/plain. Its final line break stays in the
    // content, because no delimiter follows that could claim it.
    EXPECT_EQ(single->parts[0].kind, PartKind::text);
    EXPECT_EQ(single->parts[0].content_type, "text/plain");
    EXPECT_EQ(text(single->parts[0].content), "body\r\n");

    // Empty input and input without a header block give no message at all, rather than one with an
    // empty part.
    EXPECT_FALSE(parse_mime_message({}));
    EXPECT_FALSE(parse_mime_message(as_bytes("no header block at all")));
}

TEST(MimePartFileName, DispositionFirstThenContentTypeName) {
    using mime::MimeHeader;
    using mime::mime_part_file_name;
    auto h = [](std::string name, std::string value) { return MimeHeader{std::move(name), std::move(value), 0, 0}; };
    // The disposition comes second in the list and still wins, so precedence goes by header and
    // not by position.
    EXPECT_EQ(mime_part_file_name({h("Content-Type", "text/plain; name=\"n.txt\""),
                                   h("Content-Disposition", "attachment; filename=\"f.txt\"")}),
              "f.txt");
    // A disposition without a file name does not end the search; the name then comes from
    // Content-Type.
    EXPECT_EQ(mime_part_file_name({h("Content-Type", "text/plain; name=\"n.txt\""), h("content-disposition", "inline")}),
              "n.txt");
    EXPECT_EQ(mime_part_file_name({h("Content-Type", "text/plain; name=\"old\""), h("Content-Type", "text/plain")}),
              std::nullopt);  // the last Content-Type has no name
    EXPECT_EQ(mime_part_file_name({h("Content-Disposition", "attachment; filename=\"=?utf-8?B?QsOkci5wZGY=?=\"")}),
              "B\xc3\xa4r.pdf");
    EXPECT_EQ(mime_part_file_name({}), std::nullopt);
}

TEST(HtmlToText, TagsScriptsAndCharacterReferences) {
    // An opening p or div and a br each give a line break, closing tags give none. A character
    // number that is zero, a surrogate or beyond the Unicode range becomes U+FFFD, even one too
    // long for 32 bits, while a reference with an unknown name, no semicolon or bad digits stays
    // as written. Decoded angle brackets are text and must not be taken for a tag. A script that
    // never closes swallows the rest.
    const std::pair<const char*, const char*> cases[] = {
        {"<p>Sch&ouml;ne Gr&uuml;&szlig;e</p>", "\nSch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e"},
        {"&#252;&#xFC;&#XfC;&euro;&amp;&lt;b&gt;", "\xc3\xbc\xc3\xbc\xc3\xbc\xe2\x82\xac&<b>"},
        {"&#0;&#xD800;&#99999999999;&#x110000;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"&unbekannt; &amp &#x; &#12a; &", "&unbekannt; &amp &#x; &#12a; &"},
        {"a<SCRIPT type=x>b</sCrIpT>c<style>d</STYLE>e<script>offen", "ace"},
        {"x<br>y<div>z</div>", "x\ny\nz"},
    };
    for (const auto& [html, text] : cases) EXPECT_EQ(mime::html_to_text(html), text) << html;
}

}  // namespace
}  // namespace vn::test
