// The message file reader on real files: messages written by our composer, calendar and contact files
// made by hand, and Outlook item files written by tests/desktop/data/make_msg.py, which msgconvert (an
// independent reader) must read the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/encoding.h"
#include "desktop/message_file.h"
#include "desktop/msg_fixtures.h"
#include "desktop/text_decode.h"
#include "mime/mime_message.h"
#include "secure/composer/compose.h"
#include "testkit.h"

namespace vn {
namespace {

using desktop::read_message_file;

// A file of that size without writing its bytes.
void sized_file(const std::filesystem::path& p, std::size_t size) {
    test::write_file(p, "");
    // The bytes added by truncate read as zeros. A failure here ends only this helper, not the
    // test that called it.
    ASSERT_EQ(::truncate(p.c_str(), off_t(size)), 0);
}

// Failures come in two kinds: fixed codes such as "too_large" and "unknown", which are compared
// directly, and errors from the system, for which file_error_reason gives the system's own text.
TEST(MessageFile, SizeNameAndReadFailuresGiveTheirReasons) {
    test::TempDir dir;
    // The limit itself is still allowed; the file after it is one byte longer and is not.
    sized_file(dir / "exact.ics", desktop::kMaxMessageFileBytes);
    sized_file(dir / "over.ics", desktop::kMaxMessageFileBytes + 1);
    test::write_file(dir / "Brief.EML", "Subject: Gross\r\n\r\nx\r\n");
    test::write_file(dir / "notiz.txt", "x");
    // A name that merely reads "ics" has no ending and is unknown, while ".vcf", which is nothing
    // but an ending, counts as a contact file. std::filesystem's own extension() is empty for such
    // a name, so it could not decide this.
    test::write_file(dir / "ics", "x");
    test::write_file(dir / ".vcf", "BEGIN:VCARD\r\n");
    // The ending is accepted, so it is the attempt to read a directory that fails, with EISDIR.
    std::filesystem::create_directory(dir / "ordner.eml");

    auto exact = read_message_file(dir / "exact.ics");
    ASSERT_TRUE(exact);
    // Zero bytes are valid UTF-8 and are not replaced, so the text is exactly as long as the file.
    EXPECT_EQ((*exact)["text"].get<std::string>().size(), desktop::kMaxMessageFileBytes);
    EXPECT_EQ(read_message_file(dir / "over.ics").error().code, "too_large");
    auto upper = read_message_file(dir / "Brief.EML");
    ASSERT_TRUE(upper);
    EXPECT_EQ((*upper)["message"]["subject"], "Gross");
    EXPECT_EQ((*upper)["name"], "Brief.EML");
    EXPECT_EQ(read_message_file(dir / "notiz.txt").error().code, "unknown");
    EXPECT_EQ(read_message_file(dir / "ics").error().code, "unknown");
    EXPECT_EQ((*read_message_file(dir / ".vcf"))["kind"], "contacts");
    EXPECT_EQ(desktop::file_error_reason(read_message_file(dir / "fehlt.eml").error()), std::strerror(ENOENT));
    EXPECT_EQ(desktop::file_error_reason(read_message_file(dir / "ordner.eml").error()), std::strerror(EISDIR));
    // The bound holds for what is read, not only for the size the file gave at first: this file says 0.
    EXPECT_EQ(desktop::read_bounded_file("/proc/self/maps", 100).error().code, "too_large");
    // The same source with room enough is read to its end, so a stated size of 0 is not taken for
    // an empty file.
    EXPECT_TRUE(desktop::read_bounded_file("/proc/self/maps", 1 << 20));
}

// Calendar and contact files are not parsed: the event carries the file's text, and only bytes
// that are not UTF-8 change. The literal is split after \xfc because the "be" that follows would
// otherwise be read as more digits of the escape.
TEST(MessageFile, CalendarAndContactsCarryTheirTextWithInvalidBytesReplaced) {
    test::TempDir dir;
    // Folded lines (a line break and a blank) stay as they are: the interface unfolds them.
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Hand//DE\r\nBEGIN:VEVENT\r\nUID:1@example.test\r\n"
        "DTSTAMP:20250701T090000Z\r\nDTSTART:20250702T100000Z\r\nSUMMARY:Besprechung \xfc"
        "ber den\r\n  Quartalsbericht\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string vcf =
        "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Anna Beispiel\r\nNOTE:Eine lange Notiz, die\r\n  gefaltet ist\r\n"
        "EMAIL;TYPE=work:anna@example.test\r\nEND:VCARD\r\n";
    test::write_file(dir / "termin.ics", ics);
    test::write_file(dir / "anna.vcf", vcf);
    auto cal = read_message_file(dir / "termin.ics");
    ASSERT_TRUE(cal);
    std::string expected = ics;
    // The single byte FC, a "ü" in Latin-1, cannot stand alone in UTF-8. It becomes U+FFFD, which
    // is three bytes long, so the expected text grows by two.
    expected.replace(expected.find('\xfc'), 1, "\xef\xbf\xbd");
    EXPECT_EQ(*cal, (json{{"kind", "calendar"}, {"name", "termin.ics"}, {"text", expected}}));
    EXPECT_EQ(*read_message_file(dir / "anna.vcf"), (json{{"kind", "contacts"}, {"name", "anna.vcf"}, {"text", vcf}}));
}

// Gives the message as it would be written to an .eml file. If composing fails, that is recorded
// and an empty text is returned, which the reader then reports as unreadable.
std::string composed(const json& email, const secure::AttachmentBlobs& blobs = {}) {
    auto bytes = secure::compose_message(email, blobs);
    EXPECT_TRUE(bytes);
    return bytes ? to_string(*bytes) : std::string();
}

TEST(MessageFile, ComposedMessagesAreTakenApart) {
    test::TempDir dir;
    // Bodies are named by "partId", with their text under "bodyValues"; attachments are named by
    // "blobId", with their bytes in the map passed beside the JSON. A missing entry in either
    // would leave a reference without content.
    json full = {
        {"from", {{{"email", "anna@example.test"}, {"name", "Anna Beispiel"}}}},
        {"to", {{{"email", "bert@example.test"}}, {{"email", "carla@example.test"}, {"name", "Carla"}}}},
        {"cc", {{{"email", "dora@example.test"}}}},
        {"subject", "Bericht für März"},
        {"textBody", {{{"partId", "t"}}}},
        {"htmlBody", {{{"partId", "h"}}}},
        {"bodyValues", {{"t", {{"value", "Text"}}}, {"h", {{"value", "<p>Text</p>"}}}}},
        {"attachments", {{{"blobId", "B1"}, {"type", "application/pdf"}, {"name", "a.pdf"}},
                         {{"blobId", "B2"}, {"type", "application/octet-stream"}}}},
    };
    test::write_file(dir / "voll.eml", composed(full, {{"B1", to_bytes("%PDF-1")}, {"B2", to_bytes("roh")}}));
    auto read = read_message_file(dir / "voll.eml");
    ASSERT_TRUE(read);
    // A reference into the result, which therefore has to stay alive for all the checks below.
    const json& m = (*read)["message"];
    EXPECT_EQ((*read)["kind"], "message");
    EXPECT_EQ(m["subject"], "Bericht für März");
    EXPECT_EQ(m["from"], (json{{{"name", "Anna Beispiel"}, {"email", "anna@example.test"}}}));
    // An address without a display name still carries the member, as an empty text.
    EXPECT_EQ(m["to"], (json{{{"name", ""}, {"email", "bert@example.test"}}, {{"name", "Carla"}, {"email", "carla@example.test"}}}));
    EXPECT_EQ(m["cc"], (json{{{"name", ""}, {"email", "dora@example.test"}}}));
    // No date was given to the composer, so its value is not known here and only its presence is
    // checked.
    EXPECT_TRUE(m["date"].is_string());
    EXPECT_EQ(m["text"], "Text");
    EXPECT_EQ(m["html"], "<p>Text</p>");
    // "size" counts the decoded bytes, 6 for "%PDF-1" and 3 for "roh", not the length of the
    // Base64 text. The attachment composed without a name gets "Anhang".
    EXPECT_EQ(m["attachments"],
              (json{{{"name", "a.pdf"}, {"type", "application/pdf"}, {"size", 6}, {"base64", base64_encode(std::string_view("%PDF-1"))}},
                    {{"name", "Anhang"}, {"type", "application/octet-stream"}, {"size", 3}, {"base64", "cm9o"}}}));

    // Text only: the HTML is the text wrapped; neither body: both null; no Subject and no From.
    test::write_file(dir / "text.eml", composed({{"textBody", {{{"partId", "t"}}}},
                                                 {"bodyValues", {{"t", {{"value", "a<b\nc"}}}}}}));
    auto text = read_message_file(dir / "text.eml");
    ASSERT_TRUE(text);
    // The line feed went through a mail message, whose lines end in CR LF, and comes back in that
    // form.
    EXPECT_EQ((*text)["message"]["text"], "a<b\r\nc");
    // The "<" is escaped, so that text cannot turn into markup, and the CR LF pair gives one
    // "<br/>", not two.
    EXPECT_EQ((*text)["message"]["html"], "<html><body>a&lt;b<br/>c</body></html>");
    EXPECT_EQ((*text)["message"]["subject"], "");
    EXPECT_EQ((*text)["message"]["from"], json::array());

    // Written by hand because it needs oddities: a group in "To", an offset that is not a whole
    // hour, a content type without a subtype and a multipart with no text in it.
    test::write_file(dir / "leer.eml", "Date: Tue, 1 Jul 2025 09:05:03 -0230\r\nTo: Team: x@example.test, \"Y\" <y@example.test>;\r\n"
                                       "Content-Type: multipart/mixed; boundary=x\r\n\r\n"
                                       "--x\r\nContent-Type: image\r\n\r\nabc\r\n--x--\r\n");
    auto empty = read_message_file(dir / "leer.eml");
    ASSERT_TRUE(empty);
    // A body that does not exist is null, which the interface can tell from one that is empty.
    EXPECT_EQ((*empty)["message"]["html"], nullptr);
    EXPECT_EQ((*empty)["message"]["text"], nullptr);
    // The time keeps the sender's offset and is not converted; in UTC it would read 11:35:03.
    EXPECT_EQ((*empty)["message"]["date"], "2025-07-01T09:05:03-02:30");
    // Members of a group are listed in its place.
    EXPECT_EQ((*empty)["message"]["to"], (json{{{"name", ""}, {"email", "x@example.test"}}, {{"name", "Y"}, {"email", "y@example.test"}}}));
    ASSERT_EQ((*empty)["message"]["attachments"].size(), 1u);
    // The header says only "image", and the missing half is filled in, so the type always has both
    // parts.
    EXPECT_EQ((*empty)["message"]["attachments"][0]["type"], "image/octet-stream");

    // An empty file has a known ending but holds no message, so it is unreadable and not unknown.
    test::write_file(dir / "kaputt.eml", "");
    EXPECT_EQ(read_message_file(dir / "kaputt.eml").error().code, "unreadable");
}

// An Outlook item is a compound file, a small file system of storages and streams, and not a MIME
// message. The reader has to give the same members as for an .eml file, so that the interface need
// not tell the two apart.
TEST(MsgFile, PropertiesRecipientsAndAttachmentsAreRead) {
    auto read = read_message_file(test::msg_fixture("plain.msg"));
    ASSERT_TRUE(read) << read.error().text();
    const json& m = (*read)["message"];
    EXPECT_EQ(m["subject"], "Quartalsbericht für März");
    EXPECT_EQ(m["from"], (json{{{"name", "Anna Beispiel"}, {"email", "anna@example.test"}}}));
    // Type 3 is in neither list; a recipient without a type record counts as "to".
    EXPECT_EQ(m["to"], (json{{{"name", "Bert Empfänger"}, {"email", "bert@example.test"}},
                             {{"name", "Emil Ohnetyp"}, {"email", "emil@example.test"}}}));
    EXPECT_EQ(m["cc"], (json{{{"name", "Carla Kopie"}, {"email", "carla@example.test"}}}));
    // The item carries no date, and none is made up for it.
    EXPECT_EQ(m["date"], nullptr);
    EXPECT_EQ(m["text"], "Hallo Bert,\r\nanbei der Bericht.\r\n");
    EXPECT_EQ(m["html"], "<html><body><p>Hallo Bert,</p><p>anbei der Bericht.</p></body></html>");
    // The storage without content is left out; the fallback short name is used.
    ASSERT_EQ(m["attachments"].size(), 2u);
    EXPECT_EQ(m["attachments"][0]["name"], "notiz.txt");
    EXPECT_EQ(m["attachments"][0]["type"], "text/plain");
    EXPECT_EQ(m["attachments"][1]["name"], "BERICHT.PDF");
    // A compound file keeps streams shorter than 4096 bytes in a separate mini stream with a table
    // of its own. At 6144 bytes this attachment lies in ordinary sectors, so the fixture exercises
    // that path too.
    EXPECT_EQ(m["attachments"][1]["size"], 6144);
    // The same message in a file of 4096-byte sectors.
    auto v4 = read_message_file(test::msg_fixture("version4.msg"));
    ASSERT_TRUE(v4);
    // The whole message is compared, so the sector size may influence no member at all.
    EXPECT_EQ((*v4)["message"], m);

    // HTML only as UTF-16 text with trailing NULs; no sender at all; an attachment without a name.
    auto html = read_message_file(test::msg_fixture("html_only.msg"));
    ASSERT_TRUE(html);
    EXPECT_EQ((*html)["message"]["html"], "<p>Nur <b>HTML</b></p>");
    EXPECT_EQ((*html)["message"]["text"], nullptr);
    // An item without a sender still gives one entry with empty members, unlike an .eml file
    // without "From", which gives an empty list. Code that looks at the first sender can rely on
    // it here.
    EXPECT_EQ((*html)["message"]["from"], (json{{{"name", ""}, {"email", ""}}}));
    EXPECT_EQ((*html)["message"]["attachments"][0]["name"], "Anhang");
    EXPECT_EQ((*html)["message"]["attachments"][0]["type"], "image/png");
    // Where an item holds its HTML in both forms, the binary one is taken.
    EXPECT_EQ((*read_message_file(test::msg_fixture("both_html.msg")))["message"]["html"], "<p>binär</p>");
}

// The three Cyrillic texts come out right only if the bytes are decoded with the code page the
// item names; read as windows-1252 they would be strings of accented Latin letters.
TEST(MsgFile, EightBitTextThatIsNotUtf8IsReadInTheFilesCodePage) {
    auto read = read_message_file(test::msg_fixture("codepage.msg"));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["message"]["subject"], "Привет из Москвы");
    EXPECT_EQ((*read)["message"]["text"], "Добрый день!\r\n");
    EXPECT_EQ((*read)["message"]["from"][0]["name"], "Жанна");
    // Without a code page, windows-1252.
    EXPECT_EQ(desktop::decode_code_page("gr\xfc\xdf \x80", 0), "grüß €");
    // An unknown code page number is treated like none: C4 is "Ä" in windows-1252. That a text is
    // always returned matters, because the number comes from the file. The byte 80 above tells the
    // default apart from Latin-1, where it is a control character and not "€".
    EXPECT_EQ(desktop::decode_code_page("\xc4", 99999), "Ä");
}

// Names as an attacker writes them come out as a download would be named: no NUL, no direction
// override, no folder part.
TEST(MessageFile, AttachmentNamesAreCleanedAsDownloadNames) {
    // One list serves both formats, so the order of the attachments in the fixture and in the
    // message below has to match it. A NUL or an override becomes "_", and of a path only the last
    // component remains.
    const json cleaned = json::array({"a_b.txt", "rechnung_fdp.exe", "x.txt", "x"});
    // Collects only the names, in the order of the event.
    auto names = [](const json& event) {
        json out = json::array();
        for (const json& a : event["message"]["attachments"]) out.push_back(a["name"]);
        return out;
    };
    auto msg = read_message_file(test::msg_fixture("hostile_names.msg"));
    ASSERT_TRUE(msg) << msg.error().text();
    EXPECT_EQ(names(*msg), cleaned);

    test::TempDir dir;
    std::string eml = "From: a@example.test\r\nSubject: Namen\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    // "%00" is the NUL and "%E2%80%AE" is U+202E, which makes the letters after it display from
    // right to left. The starred form is needed for both, since only it allows percent escapes;
    // the two paths go in as plain quoted names.
    for (const char* disposition : {"filename*=utf-8''a%00b.txt", "filename*=utf-8''rechnung%E2%80%AEfdp.exe",
                                    "filename=\"ordner/x.txt\"", "filename=\"../../x\""})
        eml += std::string("--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; ") +
               disposition + "\r\n\r\ny\r\n";
    eml += "--B--\r\n";
    test::write_file(dir / "n.eml", eml);
    auto read = read_message_file(dir / "n.eml");
    ASSERT_TRUE(read) << read.error().text();
    // A copy, because the expectation differs from the shared list in its first entry only.
    json eml_cleaned = cleaned;
    eml_cleaned[0] = "a";  // the MIME parser ends the name at its NUL
    EXPECT_EQ(names(*read), eml_cleaned);
}

// Chains that loop or lead past the end, sizes that cannot be true and names that occur twice all
// have to end in an error, not in an endless walk or half a message. The comparison of names
// ignores case, so two that differ only in case are the same entry.
TEST(MsgFile, DamagedCompoundFilesAreUnreadable) {
    for (const char* name : {"bad_fat_loop.msg", "bad_fat_past_end.msg", "bad_dir_loop.msg", "bad_huge_size.msg",
                             "bad_mini_loop.msg", "bad_shared_sector.msg", "bad_truncated.msg", "bad_same_name.msg",
                             "bad_same_but_case.msg", "bad_same_decoded.msg"}) {
        auto read = read_message_file(test::msg_fixture(name));
        EXPECT_FALSE(read) << name;
        // The error may be read only when there is one; the expectation above does not stop the
        // loop.
        if (!read) {
            EXPECT_EQ(read.error().code, "unreadable") << name;
        }
    }
    // The sound file they were made from is read.
    EXPECT_TRUE(read_message_file(test::msg_fixture("sound.msg")));
    test::TempDir dir;
    // The header of a compound file takes 512 bytes, so this file is one byte too short to hold
    // it.
    test::write_file(dir / "kurz.msg", std::string(511, '\0'));
    EXPECT_EQ(read_message_file(dir / "kurz.msg").error().code, "unreadable");
    // Long enough for a header, but without the signature a compound file starts with, so it is
    // turned down for its content and not its length.
    std::string wrong(1024, '\0');
    test::write_file(dir / "falsch.msg", wrong);
    EXPECT_EQ(read_message_file(dir / "falsch.msg").error().code, "unreadable");
}

// What msgconvert makes of a fixture, read back with the MIME wrapper.
struct Converted {
    // The body lists in the message are indices into its own parts, so the two have to be kept
    // together.
    mime::MimeMessage message;
    std::string text, html;
    std::vector<std::pair<std::string, std::string>> attachments;  // name, base64
};

// Runs the converter to an .eml file and parses that. A converter that exits with an error is
// recorded with its output; a result that does not parse just gives nothing, and the caller's
// assertion stops the test.
std::optional<Converted> msgconvert(const std::filesystem::path& msg, const std::filesystem::path& out) {
    auto run = test::run_process({"msgconvert", "--outfile", out.string(), msg.string()});
    if (run.exit_code != 0) {
        ADD_FAILURE() << run.out;
        return std::nullopt;
    }
    auto parsed = mime::parse_mime_message(as_bytes(test::read_file(out)));
    if (!parsed) return std::nullopt;
    Converted c{*parsed, {}, {}, {}};
    // Takes the first part of the right kind that has content. The kind is checked because a list
    // of bodies may name a part of the other kind.
    for (auto i : c.message.text_body)
        if (c.message.parts[i].kind == mime::PartKind::text && c.text.empty()) c.text = to_string(c.message.parts[i].content);
    for (auto i : c.message.html_body)
        if (c.message.parts[i].kind == mime::PartKind::html && c.html.empty()) c.html = to_string(c.message.parts[i].content);
    // An attachment storage without content becomes an empty part there; we leave it out.
    for (auto i : c.message.attachments)
        if (!c.message.parts[i].content.empty())
            c.attachments.emplace_back(c.message.parts[i].file_name.value_or(""), base64_encode(c.message.parts[i].content));
    return c;
}

// Uses the reader's own conversion of an address, so both sides have the same form and only their
// content is compared. A missing header counts as an empty list, as it does in the event.
json addresses_of(const std::optional<mime::AddressList>& list) {
    json out = json::array();
    if (list)
        for (const auto& a : *list) out.push_back(desktop::message_file_address(a));
    return out;
}

// Compares field by field with a second implementation, so that an error shared by the reader and
// the hand-written expectations would show. Where the two differ by design, the comparison is
// skipped.
TEST(MsgFile, MsgconvertReadsTheFixturesAsWeDo) {
    test::TempDir dir;
    for (const char* name : {"plain.msg", "version4.msg", "html_only.msg", "sound.msg", "codepage.msg"}) {
        SCOPED_TRACE(name);
        auto ours = read_message_file(test::msg_fixture(name));
        ASSERT_TRUE(ours);
        const json& m = (*ours)["message"];
        auto theirs = msgconvert(test::msg_fixture(name), dir / (std::string(name) + ".eml"));
        ASSERT_TRUE(theirs);
        EXPECT_EQ(addresses_of(theirs->message.to), m["to"]);
        EXPECT_EQ(addresses_of(theirs->message.cc), m["cc"]);
        // Ends the test on a difference in number, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(m["attachments"].size(), theirs->attachments.size());
        for (std::size_t i = 0; i < theirs->attachments.size(); ++i) {
            EXPECT_EQ(m["attachments"][i]["base64"], theirs->attachments[i].second);
            if (m["attachments"][i]["name"] != "Anhang") {
                EXPECT_EQ(m["attachments"][i]["name"], theirs->attachments[i].first);
            }
        }
        // msgconvert writes 8-bit texts as if they were Latin-1; only UTF-16 texts can be compared as text.
        if (std::string(name) == "codepage.msg") continue;
        EXPECT_EQ(theirs->message.subject.value_or(""), m["subject"]);
        // Without a sender we give one empty address, which has no counterpart to compare in the
        // converted message.
        if (m["from"][0]["email"] != "") {
            EXPECT_EQ(addresses_of(theirs->message.from), m["from"]);
        }
        // Null means the item has no such body; whatever the converter writes in its place is not
        // compared.
        if (m["text"].is_string()) {
            EXPECT_EQ(theirs->text, m["text"]);
        }
        if (m["html"].is_string()) {
            EXPECT_EQ(theirs->html, m["html"]);
        }
    }
}

}  // namespace
}  // namespace vn
