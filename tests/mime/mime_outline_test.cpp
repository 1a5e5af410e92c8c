// The list view's reading without the parser's tree must give exactly what the full parse gives, for
// real messages (the private-account fixtures, the composer's output) and for tricky header blocks and
// delimiters; the plain ones must really take the quick way.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "mime/mime_message.h"
#include "secure/composer/compose.h"
#include "secure/composer/composer_fixture.h"
#include "testkit.h"

namespace vn::test {
namespace {

using mime::AddressList;
using mime::MimeContents;
using mime::MimeMessage;

// An absent list becomes the string "absent" and an empty one becomes [], so a reading that
// confuses the two fails the comparison.
json addresses(const std::optional<AddressList>& list) {
    if (!list) return "absent";
    json out = json::array();
    for (const auto& a : *list) out.push_back({a.name.value_or("<none>"), a.email});
    return out;
}

// Gives the same "absent" marker for a missing value, so a missing subject and an empty one stay
// different.
template <class T>
json optional(const std::optional<T>& value) {
    return value ? json(*value) : json("absent");
}

// Everything a MimeMessage holds, as one value to compare.
json everything(const MimeMessage& m) {
    // The comparison sees just what is put in here: a field added to MimeMessage or its parts
    // needs an entry too, or the two readings could differ in it unnoticed.
    json parts = json::array();
    for (const auto& p : m.parts) {
        json headers = json::array();
        // The raw offsets are compared as well, so the outline has to report the same byte
        // positions and not just the same decoded values.
        for (const auto& h : p.headers) headers.push_back({h.name, h.value, h.raw_begin, h.raw_end});
        // The content goes in as hex, because attachment bytes such as ff are not valid UTF-8 and
        // a json string holding them could not be dumped.
        parts.push_back({{"headers", headers}, {"kind", int(p.kind)}, {"type", p.content_type},
                         {"disposition", optional(p.disposition)}, {"file_name", optional(p.file_name)},
                         {"content", hex_encode(p.content)}, {"children", p.children}});
    }
    // The date is compared by its fields and zone offset, not as a point in time: 10:11 +0200 and
    // 08:11 +0000 name the same moment and still count as different.
    json date = "absent";
    if (m.date)
        date = {m.date->year, m.date->month, m.date->day, m.date->hour, m.date->minute, m.date->second, m.date->offset_minutes};
    return {{"parts", parts}, {"from", addresses(m.from)}, {"to", addresses(m.to)}, {"cc", addresses(m.cc)},
            {"bcc", addresses(m.bcc)}, {"subject", optional(m.subject)}, {"date", date},
            {"message_id", optional(m.message_id)}, {"in_reply_to", optional(m.in_reply_to)},
            {"references", optional(m.references)}, {"text_body", m.text_body}, {"html_body", m.html_body},
            {"attachments", m.attachments}, {"first_text", optional(m.first_text)}, {"truncated", m.truncated}};
}

// What the comparison of one message reports back. When neither reading yields a message,
// multipart keeps its false.
struct Reading {
    bool quick = false;      // the quick way was taken
    bool multipart = false;  // the full parse found a multipart root
};

// Compares both readings, with the first text part's content only (the list view) and with every
// part's content (full bodies); the quick way must serve both alike.
Reading same_as_full_parse(const std::string& name, const std::string& raw) {
    // The checks in this function are non-fatal because gtest's ASSERT macros need a function
    // returning void; hence the explicit test that both messages exist before they are
    // dereferenced.
    Reading r;
    bool quick_in_full = false;
    // Each round has its own flag: the first_text round uses r.quick, the round with all contents
    // uses quick_in_full. With a shared one the second round would overwrite the first, and the
    // check after the loop could no longer see that they disagree.
    for (auto contents : {MimeContents::first_text, MimeContents::all}) {
        const bool all = contents == MimeContents::all;
        auto outline = mime::read_mime_outline(to_bytes(raw), {}, contents, all ? &quick_in_full : &r.quick);
        // The reference reading. It gets the same limits and the same contents setting as the
        // outline, since another setting could change which parts carry content.
        auto full = mime::parse_mime_message(to_bytes(raw), {}, contents);
        // Both readings may refuse the input, but only together. An input refused by both passes
        // here with nothing left to compare.
        EXPECT_EQ(outline.has_value(), full.has_value()) << name;
        if (outline && full) {
            EXPECT_EQ(everything(*outline), everything(*full)) << name << (all ? " (all contents)\n" : "\n") << raw;
            // The root comes first because the parts are listed in pre-order. The value is taken
            // from the full parse, so the outline cannot influence which messages a caller holds
            // to the quick way.
            r.multipart = full->parts.front().kind == mime::PartKind::multipart;
        }
    }
    EXPECT_EQ(quick_in_full, r.quick) << name;
    return r;
}

// Has no Content-Type and stops without the blank line that ends a header block, so a case can
// append its type and then close the block. Appending only "\r\n" gives a message without a type.
const std::string kHead =
    "From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@example.org>\r\n"
    "To: Anna <anna@example.org>, bert@example.org\r\n"
    "Subject: Hallo\r\n"
    "Date: Tue, 15 Dec 2026 10:11:00 +0200\r\n"
    "Message-ID: <m1@bank.test>\r\n"
    "MIME-Version: 1.0\r\n";

// text_headers is either empty or ends in a line break, since the blank line closing the header
// block is added here. With "" the first part starts with that blank line and has no headers at
// all. The text is used twice, plain and inside a p element, and the result ends in a line break
// so that an outer delimiter can follow directly.
std::string alternative(const std::string& boundary, const std::string& text_headers, const std::string& text) {
    return "--" + boundary + "\r\n" + text_headers + "\r\n" + text + "\r\n--" + boundary +
           "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + text + "</p>\r\n--" + boundary + "--\r\n";
}

struct Case {
    std::string name;
    std::string raw;
    // False is no failure: the outline must still give the same message as the full parse.
    bool quick;  // the quick way serves it
};

// Odd field values do not rule out the quick way: impossible dates, comments in addresses,
// repeated parameters and damaged base64 still expect it, and the result has to match the full
// parse. For example 29 Feb 2027 does not exist while 29 Feb 2028 does, and the R at the end of
// QUJDR begins a group of four that is never completed.
std::vector<Case> crafted() {
    // This ends with the blank line, so it can close the root's header block after kHead or serve
    // as the header block of a nested part, as in mixed below.
    const std::string alt = "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n";
    // No blank line here, unlike alt: alternative() adds it, and a case that builds the part by
    // hand has to add it itself.
    const std::string utf8 = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n";
    // Split before the e, which would otherwise be read as another digit of the hex escape. The
    // text has two lines, so a line break inside a part is covered too.
    const std::string text = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\nZeile zwei";
    // Nests the alternative in a mixed root beside a PDF named through a folded RFC 2231 parameter
    // and an image named by an encoded word. Vorspann and Nachspann stand before the first
    // delimiter and after the closing one, where they belong to no part.
    std::string mixed = kHead + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\nVorspann\r\n--mix\r\n" + alt +
                        alternative("alt", utf8, text) +
                        "--mix\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                        " filename*=utf-8''Bericht%C3%BC.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
                        "--mix\r\nContent-Type: image/png; name=\"=?utf-8?Q?Bild_=C3=BC.png?=\"\r\nContent-Disposition: inline\r\n"
                        "Content-ID: <bild@x>\r\n\r\niVBORw0KGgo=\r\n--mix--\r\nNachspann\r\n";
    std::string lf = mixed;
    // Turns each CRLF into a bare LF by removing the CR. Every turn leaves one pair fewer, so the
    // loop ends once none is left; searching from the start each time is affordable on a message
    // this short.
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    // In the rows expecting false the structure is often ambiguous. With outer boundary a and
    // inner boundary ab, the line --ab also begins with --a; elsewhere an outer delimiter arrives
    // before the inner closing line; a digest member without a type is an embedded message by
    // default. Latin-1 text is served quickly inside a multipart but not as a single part. NUL
    // bytes are added with std::string(1, '\0'), because a literal converted from a char pointer
    // would stop there.
    return {
        {"alternative", kHead + alt + alternative("alt", utf8, text), true},
        {"mixed with attachments, preamble and epilogue", mixed, true},
        {"line feeds only", lf, true},
        {"folded, encoded and duplicate headers",
         "From: Anna\r\n <anna@example.org>\r\nTo: =?iso-8859-1?Q?M=FCller?= <m@example.org>,\r\n\t=?utf-8?B?w5Zs?= <o@example.org>\r\n"
         "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n  =?utf-8?Q?_und_mehr?=\r\nSubject: zweiter Betreff\r\n"
         "Received: a\r\nReceived: b\r\nReferences: <a@x>\r\n <b@x> <c@x>\r\nIn-Reply-To: <c@x>\r\n"
         "X-Eight: caf\xc3\xa9 und caf\xe9\r\nX-Empty:\r\n" + alt + alternative("alt", utf8, text),
         true},
        {"message fields in unusual forms",
         "From: Undisclosed recipients:;\r\nTo: (Kommentar) Anna <anna@example.org> (noch einer), \"B, C\" <bc@example.org>\r\n"
         "Cc: =?utf-8?B?w5Zs?=\r\nBcc:\r\nSubject:\r\nDate: 1 Dec 26 10:11 GMT (Winterzeit)\r\n"
         "Message-ID:  <m2@bank.test> (Kommentar)\r\n" + alt + alternative("alt", utf8, text),
         true},
        {"latin-1 subject, date without zone, id without brackets",
         "Subject: caf\xe9 f\xfcr alle\r\nDate: Tue, 15 Dec 2026 10:11:00\r\nMessage-Id: ohne-klammern@x\r\n" + alt +
             alternative("alt", utf8, text),
         true},
        {"unreadable date and an empty id", "Date: irgendwann\r\nMessage-ID:\r\nSubject: =?utf-8?Q?kaputt\r\n" + alt +
                                                alternative("alt", utf8, text),
         true},
        {"missing headers", "Content-Type: multipart/alternative; boundary=alt\r\n\r\n" + alternative("alt", "", "nur Text"), true},
        {"part without header block", kHead + alt + "--alt\r\n\r\nohne Kopf\r\n--alt--\r\n", true},
        {"quoted-printable text in latin-1, trailing blanks on delimiters",
         kHead + alt + "--alt  \r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=FC=DFe =\r\naus Bonn\r\n--alt\t\r\nContent-Type: TEXT/HTML\r\n\r\n<b>x</b>\r\n--alt-- \r\n",
         true},
        {"single part", kHead + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n\r\n", true},
        {"single html part", kHead + "Content-Type: text/html; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<p>Hallo</p>", true},
        {"html only, related with an image",
         kHead + "Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
         "<html><style>p{}</style><p>Hallo&nbsp;Welt</p></html>\r\n--r\r\nContent-Type: image/gif\r\n\r\nR0lGOD==\r\n--r--\r\n",
         true},
        {"nested three deep",
         kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: multipart/related; boundary=r\r\n\r\n--r\r\n" +
         alt + alternative("alt", utf8, text) + "--r--\r\nZwischen\r\n--m\r\nContent-Type: text/csv\r\n\r\na;b\r\n--m--\r\n",
         true},
        {"utf-8 text with a stray byte", kHead + alt + "--alt\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nvor\xff nach\r\n--alt--\r\n",
         true},
        {"utf-8 text with a byte order mark",
         kHead + alt + "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xef\xbb\xbfmit BOM\r\n--alt--\r\n", true},
        {"utf-8 text with a NUL", kHead + alt + "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nvor" + std::string(1, '\0') +
         "nach\r\n--alt--\r\n", true},
        {"utf-8 text with two transfer encodings",
         kHead + alt + "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nR3LDvMOfZQ==\r\n--alt--\r\n", true},
        {"utf-8 text in base64", kHead + alt + "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: BASE64\r\n\r\n"
         "R3LDvMOfZQ==\r\n--alt--\r\n", true},
        {"stray byte first", kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\nvor\xc3 nach\r\n--m--\r\n", true},
        // Contents of every kind, each part read alone.
        {"latin-1, windows-1252 and unknown charsets, 8-bit",
         kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\nGr\xfc\xdf" "e\r\n--m\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\n"
         "\x80 \x93zitiert\x94\r\n--m\r\nContent-Type: text/plain; charset=x-unbekannt\r\n\r\nK\xf6ln\r\n--m\r\n"
         "Content-Type: text/html\r\n\r\n<p>ohne Zeichensatz \xe4</p>\r\n--m--\r\n",
         true},
        {"quoted-printable html and utf-8 text, soft breaks and broken escapes",
         kHead + alt + "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=C3=BC=C3=9Fe =\r\nweiter =ZZ und =3\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Content-Transfer-Encoding: Quoted-Printable\r\n\r\n<p style=3D\"x\">=E2=82=AC</p>=\r\n--alt--\r\n",
         true},
        {"attachments in base64, broken base64, 8-bit binary, unknown encoding, empty parts",
         kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText\r\n"
         "--m\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0x\r\nLjQK\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nJVB!!ERi\r\n0x=Lj\r\nQ\r\n"
         "--m\r\nContent-Type: application/octet-stream; charset=utf-8\r\nContent-Disposition: attachment\r\n\r\n"
         "roh \xc3\xa4 \xff" + std::string(1, '\0') + " bytes\r\n--m\r\nContent-Type: application/x-thing\r\nContent-Transfer-Encoding: x-seltsam\r\n\r\n"
         "=41=42 seltsam\r\n--m\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"
         "--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\r\n--m--\r\n",
         true},
        {"utf-8 text in base64 beside uuencode",
         kHead + alt + "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nR3LDvMOfZQ==\r\n"
         "--alt\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
         "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n--alt--\r\n",
         true},
        // Dates and addresses in plain forms and in forms only the parser reads.
        {"plain dates and addresses", "From: anna.b+x@mail.example.org\r\nTo: Anna Maria <am@example.org>,  b_c@x-y.example,Z9 <z@e.x>, "
         "=?utf-8?Q?G=C3=BCnter_=C3=84?= <g@example.org>, =?utf-8?B?wqDDpA==?= <nbsp@example.org>, K\xf6ln <latin@example.org>\r\n"
         "Cc: Max <max@xn--mller-kva.example>\r\nBcc: a@b, \r\nDate: 29 Feb 2028 23:59:59 -1130\r\n" + alt + alternative("alt", utf8, text),
         true},
        {"dates of other forms",
         "To: Anna  Maria <am@example.org>\r\nCc: <nur@adresse.example>\r\nBcc: x..y@example.org\r\nDate: Thu, 29 Feb 2027 10:11:00 +0100\r\n" +
         alt + alternative("alt", utf8, text),
         true},
        {"date with a named zone", "Date: Tue, 15 Dec 2026 10:11 GMT\r\n" + alt + alternative("alt", utf8, text), true},
        {"date with a two-digit year and a far zone", "Date: 5 Jan 99 01:02:03 +1500\r\n" + alt + alternative("alt", utf8, text), true},
        {"date of another case", "Date: tue, 15 dec 2026 10:11:00 +0000\r\n" + alt + alternative("alt", utf8, text), true},
        {"date before 1970 and with a comment", "Date: Mon, 1 Jan 1968 00:00:00 +0000 (UTC)\r\n" + alt + alternative("alt", utf8, text), true},
        // Type and disposition parameters in plain forms and in forms only the parser reads.
        {"parameters plain and otherwise",
         kHead + "Content-Type: Multipart/Mixed; BOUNDARY=\"m m\"; x=1\r\n\r\n--m m\r\nContent-Type: text/plain; CHARSET=\"UTF-8\"\r\n\r\n"
         "Text \xc3\xa4\r\n--m m\r\nContent-Type: application/pdf; name=\"a b.pdf\"\r\nContent-Disposition: ATTACHMENT; Filename=c.pdf\r\n\r\n"
         "x\r\n--m m\r\nContent-Type: application/pdf; name=nur-name.pdf\r\nContent-Disposition: inline;\r\n\r\nx\r\n"
         "--m m\r\nContent-Type: application/pdf;name=\"q\\\"uote.pdf\"\r\nContent-Disposition: attachment; filename=a.pdf; filename=b.pdf\r\n\r\nx\r\n"
         "--m m\r\nContent-Type: image/png; name=a.png (Kommentar)\r\nContent-Disposition: attachment ; filename = \" z.png \"\r\n\r\nx\r\n"
         "--m m\r\nContent-Type: image/svg+xml; name*0=teil; name*1=zwei.svg\r\nContent-Disposition: attachment; filename=\"\"\r\n\r\nx\r\n"
         "--m m\r\nContent-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\r\nContent-Disposition: inline; filename=\"=?utf-8?Q?=C3=A4.txt?=\"\r\n\r\n"
         "a\r\n--m m\r\nContent-Type: text/plain; charset=utf-8;\r\n\r\nb\r\n--m m\r\nContent-Type: text/plain; charset=\r\n\r\nc\r\n"
         "--m m\r\nContent-Type: text/plain; charset=utf-8; charset=latin1\r\n\r\n\xc3\xa4\r\n"
         "--m m\r\nContent-Type: multipart/alternative; boundary=----=_Teil_1\r\n\r\n------=_Teil_1\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n"
         "------=_Teil_1--\r\n--m m--\r\n",
         true},
        {"base64 in plain and other forms",
         kHead + "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nText\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\r\nREU=\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: Base64\r\n\r\nQUJDRA==\n\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD REU=\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDRA==QUJD\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJDR\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQU=D\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJD\rREU=\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + std::string(76, '/') + "\r\n" +
         std::string(76, '+') + "\r\n--m--\r\n",
         true},
        // Forms the parser reads by rules of its own: the full parse serves them.
        {"no closing delimiter (a cut prefix)", kHead + alt + "--alt\r\n" + utf8 + "\r\nabgeschnitten", false},
        {"delimiter with text after it", kHead + alt + "--alt\r\n\r\na\r\n--altx\r\n\r\nb\r\n--alt--\r\n", false},
        {"closing delimiter with text after it", kHead + alt + "--alt\r\n\r\na\r\n--alt--x\r\n", false},
        {"outer delimiter inside an inner part",
         kHead + "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\n" + alt + "--alt\r\n\r\ninnen\r\n--a\r\n\r\naussen\r\n--a--\r\n",
         false},
        {"a line that is no header", kHead + alt + "--alt\r\nkein Kopf\r\n\r\ntext\r\n--alt--\r\n", false},
        {"header block of the root with a line that is no header", "Subject: x\r\nkein Kopf\r\n" + alt + alternative("alt", "", "t"), false},
        {"embedded message", kHead + alt + "--alt\r\nContent-Type: message/rfc822\r\n\r\nSubject: innen\r\n\r\nx\r\n--alt--\r\n", false},
        {"digest member without type",
         kHead + "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: innen\r\n\r\nx\r\n--d--\r\n", false},
        {"two types in one part",
         kHead + alt + "--alt\r\nContent-Type: text/html\r\nContent-Type: text/plain\r\n\r\nx\r\n--alt--\r\n", false},
        {"single part in latin-1", kHead + "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nGr\xfc\xdf" "e\r\n", false},
        {"single part without type", kHead + "\r\nnur Text\r\n", false},
        {"single attachment", kHead + "Content-Type: application/pdf\r\n\r\n%PDF\r\n", false},
        {"boundary that prefixes the inner one",
         kHead + "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\nContent-Type: multipart/alternative; boundary=ab\r\n\r\n"
         "--ab\r\n\r\nx\r\n--ab--\r\n--a--\r\n",
         false},
        {"part type without a subtype", kHead + alt + "--alt\r\nContent-Type: kein-untertyp: base64\r\n\r\nx\r\n--alt--\r\n", false},
        {"multipart without boundary", kHead + "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\ny\r\n--x--\r\n", false},
        {"mbox line first", "From someone Tue Dec 15 10:11:00 2026\r\n" + kHead + alt + alternative("alt", "", "t"), false},
        {"empty", "", false},
        {"no header block", "just text", false},
    };
}

TEST(MimeOutline, CraftedMessagesReadAsInTheFullParse) {
    // The contents are compared inside same_as_full_parse; what is left to check is the way taken.
    // The flag must match in both directions, so a row marked false also fails once the quick way
    // starts to serve it.
    for (const auto& c : crafted()) EXPECT_EQ(same_as_full_parse(c.name, c.raw).quick, c.quick) << c.name;
}

// Every plain multipart message takes the quick way; the fixture with a broken delimiter takes the
// full parse.
TEST(MimeOutline, FixturesAndComposedMessagesReadAsInTheFullParse) {
    int quick = 0;
    // The iterator gives no fixed order and does not descend into subfolders; the checks do not
    // depend on the order.
    for (const auto& entry : std::filesystem::directory_iterator(source_dir() / "bridge" / "private" / "data" / "messages")) {
        if (entry.path().extension() != ".eml") continue;
        const std::string name = entry.path().filename();
        Reading r = same_as_full_parse(name, read_file(entry.path()));
        // Only multipart roots have a fixed expectation. A single part may go either way, as
        // crafted() shows: UTF-8 text takes the quick way, an attachment alone does not.
        if (r.multipart) {
            EXPECT_EQ(r.quick, name != "05-kaputte-grenze.eml") << name;
        }
        quick += r.quick;
    }
    // The keys are the blobId values that the attachments below refer to, so a new attachment
    // needs its bytes entered here.
    const secure::AttachmentBlobs blobs{{"pdf", to_bytes("%PDF-1.4 Bericht")}, {"csv", to_bytes("a;b\n\xc3\xa4;e\n")}};
    auto address = [](const char* email, const char* name) { return json{{"email", email}, {"name", name}}; };
    const json from = json::array({address("anna@example.org", "Anna \xc3\x96zt\xc3\xbcrk")});
    // The comma and quotes in the first name need quoting or encoding in the header, or one
    // address could read as two. The second name is empty.
    const json to = json::array({address("bob@example.org", "M\xc3\xbcller, \"Hans\""), address("c@example.org", "")});
    // Three shapes: plain text, text with HTML and two attachments, and HTML with an inline image.
    // The extra pair of braces around a partId object makes it an array of one object. The second
    // subject, 120 letters and an umlaut, is too long for one encoded word, which may have 75
    // characters at most. The inline image reuses the PDF bytes, as content is only compared
    // between the two readings.
    const json emails[] = {
        {{"from", from}, {"to", to}, {"subject", "Text"}, {"textBody", {{{"partId", "t"}}}}, {"bodyValues", {{"t", {{"value", "Hallo\n"}}}}}},
        {{"from", from}, {"to", to}, {"subject", std::string(120, 'x') + " \xc3\xbc"},
         {"textBody", {{{"partId", "t"}}}}, {"htmlBody", {{{"partId", "h"}}}},
         {"bodyValues", {{"t", {{"value", "Gr\xc3\xbc\xc3\x9f" "e\n" + std::string(300, 'y')}}}, {"h", {{"value", "<p>Gr&uuml;&szlig;e</p>"}}}}},
         {"attachments", {{{"blobId", "pdf"}, {"type", "application/pdf"}, {"name", "B\xc3\xa4r \xc3\xbc" "ber alles.pdf"}},
                          {{"blobId", "csv"}, {"type", "text/csv"}, {"name", "liste.csv"}}}}},
        {{"from", from}, {"subject", "Bild"}, {"htmlBody", {{{"partId", "h"}}}}, {"bodyValues", {{"h", {{"value", "<img src=\"cid:l@x\">"}}}}},
         {"attachments", {{{"blobId", "pdf"}, {"type", "image/png"}, {"disposition", "inline"}, {"cid", "l@x"}}}},
         {"inReplyTo", {"p@example.org"}}, {"references", {"r@example.org", "p@example.org"}}},
    };
    for (const auto& email : emails) {
        FixedSources sources;
        auto bytes = secure::compose_message(email, blobs, sources);
        // Fatal, because the composed bytes are dereferenced right after; a failure ends the test
        // and leaves the later mails untried.
        ASSERT_TRUE(bytes) << email;
        // The subject is read from a const json, where operator[] must not meet a missing key, so
        // every mail in the list needs one.
        Reading r = same_as_full_parse(email["subject"], to_string(*bytes));
        if (r.multipart) {
            // No exception is made here, unlike for the fixtures: a multipart written by the
            // composer has to take the quick way.
            EXPECT_TRUE(r.quick) << email["subject"];
        }
        quick += r.quick;
    }
    // If every message had fallen back, both readings would come from the same parse and the
    // comparisons above would hold without proving anything.
    EXPECT_GE(quick, 3);  // the quick way was really tried
}

}  // namespace
}  // namespace vn::test
