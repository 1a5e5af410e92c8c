// What the composer wrote, read back by two independent readers, GMime and Python's email package:
// structure, charsets, transfer encodings, decoded content and unfolded headers, also for hostile input.
#include <gtest/gtest.h>

#include <map>

#include "common/encoding.h"
#include "composer_fixture.h"
#include "secure/composer/compose.h"
#include "testkit.h"

namespace vn::test {
namespace {

using secure::AttachmentBlobs;

// Byte values 0 to 255, then 0 to 43 again, so NUL, CR, LF and every non-ASCII byte occur.
const Bytes kBinary = [] {
    Bytes b;
    for (int i = 0; i < 300; ++i) b.push_back(std::uint8_t(i));
    return b;
}();
const std::string kCsv = "a;b\nc;d\r\n\xc3\xa4;e\n";  // bare LF, CR LF and UTF-8: must come back exactly
// Written raw into a header, this would end the line and start a Bcc header of its own.
const std::string kEvil = "\r\nBcc: evil@example.org";

// Without a name the key is left out altogether, rather than set to an empty string.
json addr(const std::string& email, std::optional<std::string> name = std::nullopt) {
    json a = {{"email", email}};
    if (name) a["name"] = *name;
    return a;
}

// An Email with the given texts ("" for none) and attachments.
json mail(const std::string& text, const std::string& html, json attachments = json::array()) {
    json e = {{"from", {addr("anna@example.org", "Anna")}}, {"to", {addr("bob@example.org")}}, {"subject", "Test"}};
    // The partId ties a body entry to its text in bodyValues. With both texts empty, none of these
    // keys exists, which is the case of an email without a body.
    if (!text.empty()) {
        e["textBody"] = {{{"partId", "t"}}};
        e["bodyValues"]["t"] = {{"value", text}};
    }
    if (!html.empty()) {
        e["htmlBody"] = {{{"partId", "h"}}};
        e["bodyValues"]["h"] = {{"value", html}};
    }
    if (!attachments.empty()) e["attachments"] = attachments;
    return e;
}

// The blob id must be a key of blobs(). An empty type or name is still passed on as a present,
// empty value.
json file(const std::string& blob, const std::string& type, const std::string& name) {
    return {{"blobId", blob}, {"type", type}, {"name", name}};
}

// 274 characters (nine times 30, plus "Ende"), far more than one header line holds. The literals
// are split because a hex escape swallows each hex digit after it, and the "e" and "b" that follow
// are such digits.
std::string long_german() {
    std::string s;
    for (int i = 0; i < 9; ++i) s += "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln und \xc3\x9c" "berlingen ";
    return s + "Ende";
}

// A file name that takes several encoded words inside its quotes.
std::string long_name() {
    std::string s;
    for (int i = 0; i < 6; ++i) s += "Jahres\xc3\xbc" "bersicht ";
    return s + "2025.pdf";
}

// The name is also the stem of the .eml file and the key in both readers' results, so it must be
// unique.
struct ReaderCase {
    std::string name;
    json email;
};

// Every case listed here is composed in the suite's setup and checked for reader agreement and
// line length by the first test; the later tests pick cases by name for their exact values.
std::vector<ReaderCase> reader_cases() {
    json pdf = file("bin", "application/pdf", "bericht.pdf");
    json csv = file("csv", "text/csv", "liste.csv");
    json to_many = json::array();
    for (int i = 0; i < 7; ++i) to_many.push_back(addr("person" + std::to_string(i) + "@example.org", "J\xc3\xbcrgen M\xc3\xbcller"));
    // A comma, quotes and a backslash would break up an unquoted display name, so this one shows
    // whether quoting and escaping work. It is the eighth recipient, index 7.
    to_many.push_back(addr("q@example.org", "Mueller, \"Hans\" \\ Jr."));
    // The NUL case passes its length, 35 (16 + 1 + 17 + 1), because a plain literal would end at
    // the NUL. Several cases give only the one or two properties they are about.
    std::vector<ReaderCase> cases = {
        {"no_body", {{"from", {addr("anna@example.org")}}, {"subject", "Nur ein Betreff"}}},
        {"text", mail("Hallo Bob,\nbis morgen.\n", "")},
        {"html", mail("", "<p>Hallo</p>\n")},
        {"both", mail("Hallo\n", "<p>Hallo</p>")},
        {"attachments_only", mail("", "", {pdf, csv})},
        {"text_attachments", mail("Anbei.", "", {pdf})},
        {"both_attachments", mail("Anbei.", "<p>Anbei.</p>", {pdf, csv})},
        {"inline",
         mail("", "<img src=\"cid:logo@x\"><img src=\"cid:b.png\">",
              {{{"blobId", "bin"}, {"type", "image/png"}, {"disposition", "inline"}, {"cid", "logo@x"}},
               {{"blobId", "bin"}, {"type", "image/png"}, {"disposition", "inline"}, {"name", "b.png"}},
               {{"blobId", "csv"}, {"type", "text/plain"}, {"disposition", "inline"}, {"cid", "t@x"}},
               {{"blobId", "bin"}}})},
        {"umlauts", mail("Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen,\nwir sehen uns bald wieder.\n", "")},
        {"mostly_non_ascii", mail("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80!\n\xce\x93\xce\xb5\xce\xb9\xce\xb1\n", "")},
        {"long_line", mail(std::string(200, 'x') + " =\nkurz \n", "")},
        {"bare_cr", mail("Zeile eins\rnoch eins\nZeile zwei\n", "")},
        {"nul", mail(std::string("vor dem Nullbyte\0nach dem Nullbyte\n", 35), "")},
        {"encoded_headers",
         {{"from", {addr("anna@example.org", "Anna \xc3\x96zt\xc3\xbcrk")}},
          {"to", to_many},
          {"replyTo", {addr("r@example.org", std::string(90, 'r'))}},
          {"subject", long_german()}}},
        {"long_ascii_subject", {{"subject", "A plain subject that is longer than seventy-seven characters, so it is encoded"}}},
        {"plain_folded_subject", {{"subject", "Seventy-seven characters, written plainly  and folded at white  space: fine"}}},
        {"lookalike_subject", {{"subject", "=?utf-8?q?not_encoded?= text "}}},
        {"threading",
         {{"inReplyTo", {"parent-0001@example.org"}},
          {"references", {"root-0001@example.org", "reply-0002@example.org", "reply-0003@example.org",
                          "reply-0004@example.org", "parent-0001@example.org"}}}},
        {"inject_subject", {{"subject", "Hallo" + kEvil}}},
        {"inject_name", {{"to", {addr("bob@example.org", "Eve" + kEvil)}}}},
        {"inject_address",
         {{"to", {addr("a@b" + kEvil), addr("a b@example.org"), addr("<x@example.org>"), addr("x>@example.org"),
                  addr("tab\t@example.org"), addr("ok@example.org")}}}},
        {"inject_type",
         mail("", "", {file("bin", "text/html" + kEvil, "a"), file("bin", "image/png; name=x", "b"),
                       file("bin", "", "c"), file("bin", "image/png", "d")})},
        {"inject_filename",
         mail("", "", {file("bin", "application/pdf", "a\"b\\c.pdf"), file("bin", "application/pdf", "evil" + kEvil),
                       file("bin", "application/pdf", "B\xc3\xa4r \xc3\xbc" "ber alles.pdf"), file("bin", "application/pdf", long_name()),
                       file("bin", "application/pdf", std::string(90, 'n') + ".pdf")})},
        {"inject_ids", {{"inReplyTo", {"bad" + kEvil, "ok@example.org"}}, {"references", {"a b@x", "r@example.org"}}}},
    };
    return cases;
}

const AttachmentBlobs& blobs() {
    static const AttachmentBlobs b{{"bin", kBinary}, {"csv", to_bytes(kCsv)}};
    return b;
}

// Composes each case once for the whole suite and keeps the raw message and both readings. The
// state is static because GoogleTest makes a new fixture object for every test. Tests go through
// read(), which compares the two readings before handing one back, so an expectation on the result
// holds for both readers.
class Readers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        for (const auto& c : reader_cases()) {
            // New sources for each message restart the token counter at 1, so a message depends on
            // its own case and not on its place in the list.
            FixedSources sources;
            auto bytes = secure::compose_message(c.email, blobs(), sources);
            // A failed assertion leaves this function at once: the remaining cases are not
            // composed and Python is not run.
            ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().text();
            messages_[c.name] = to_string(*bytes);
            write_file(*folder_ / (c.name + ".eml"), messages_[c.name]);
            gmime_[c.name] = gmime_reading(*bytes);
        }
        // Runs after the loop, since one Python process reads the whole folder and every file has
        // to be there.
        python_ = python_readings(folder_->path());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Python's reading, once both readers agree on it and Python found no defect.
    static json read(const std::string& name) {
        // If the script failed as a whole, python_ holds just an "error" key: the name is not
        // found, reading is null, and the message below prints python_ in its place.
        json reading = python_.value(name, json());
        if (!reading.is_object() || reading.contains("error")) {
            ADD_FAILURE() << "Python read no " << name << ": " << (reading.is_null() ? python_ : reading).dump();
            // An empty object lets the calling test go on: missing keys then read as null and fail
            // their expectations.
            return json::object();
        }
        for (const auto& defect : reading["defects"]) {
            // Encoded words inside a quoted parameter are the form most readers take for non-ASCII file
            // names; Python reads them right but notes them.
            std::string text = defect.get<std::string>();
            bool quoted_words = text.starts_with("Content-Disposition: InvalidHeaderDefect: encoded word inside quoted") ||
                                text.starts_with("Content-Disposition: InvalidHeaderDefect: missing trailing whitespace after encoded-word");
            // One file name in this case contains CR LF, which Python reports once it has decoded
            // it. The same note in another message still fails.
            bool decoded_controls = name == "inject_filename" && text.starts_with("Content-Disposition: NonPrintableDefect");
            EXPECT_TRUE(quoted_words || decoded_controls) << name << ": " << text << "\n" << messages_[name];
        }
        // GMime's reading has no such key, so the comparison would fail with it left in.
        reading.erase("defects");
        EXPECT_EQ(reading, gmime_[name]) << name << "\n" << messages_[name];
        return reading;
    }

    // The index counts through the flat, depth-first list, with multiparts included. Past the end
    // it gives an empty object, so a missing part shows as a failed expectation.
    static json part(const json& reading, std::size_t i) {
        json parts = reading.value("parts", json::array());
        return i < parts.size() ? parts[i] : json::object();
    }

    static inline TempDir* folder_ = nullptr;
    static inline std::map<std::string, std::string> messages_;
    static inline std::map<std::string, json> gmime_;
    static inline json python_;
};

// Gives a lone LF its CR and leaves an existing CR LF and a bare CR alone: "a\nb\r\nc\rd" becomes
// "a\r\nb\r\nc\rd". Expected texts pass through it because text parts are read back with CR LF
// line ends.
std::string crlf(std::string_view text) {
    std::string s;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) s += '\r';
        s += text[i];
    }
    return s;
}

std::string hex(std::string_view s) { return hex_encode(as_bytes(s)); }

// A reading's address list: [display name, address] pairs.
json addresses(const std::vector<std::pair<std::string, std::string>>& list) {
    json out = json::array();
    for (const auto& [name, email] : list) out.push_back(json::array({name, email}));
    return out;
}

// The part tree as "depth:type" entries, with the transfer encoding of leaves.
std::vector<std::string> shape(const json& reading) {
    std::vector<std::string> out;
    // The entries are const here, so [] needs the key to exist; "cte" is there for multiparts too,
    // as null.
    for (const auto& p : reading.value("parts", json::array())) {
        std::string s = std::to_string(p["depth"].get<int>()) + ":" + p["type"].get<std::string>();
        if (p["cte"].is_string()) s += " " + p["cte"].get<std::string>();
        out.push_back(s);
    }
    return out;
}

// Calling read() does the comparison; its result is not needed. The loop then splits the raw
// message at CR LF, bodies included, so the 200 x's of long_line must have been broken up as well.
TEST_F(Readers, EveryMessageReadsTheSameInBothReadersWithinTheLineLimit) {
    for (const auto& c : reader_cases()) {
        read(c.name);
        const std::string& m = messages_[c.name];
        for (std::size_t at = 0; at < m.size();) {
            auto end = m.find("\r\n", at);
            if (end == std::string::npos) end = m.size();
            // RFC 5322 recommends at most 78 characters to a line, not counting the CR LF.
            EXPECT_LE(end - at, 78u) << c.name << ": " << m.substr(at, end - at);
            // The explicit length 3 keeps the NUL in the search set.
            EXPECT_EQ(m.substr(at, end - at).find_first_of(std::string("\r\n\0", 3)), std::string::npos)
                << c.name << ": a bare line end or NUL in " << m.substr(at, end - at);
            // When no CR LF was left, end is the message's size, so this step goes past it and
            // ends the loop.
            at = end + 2;
        }
    }
}

TEST_F(Readers, BodyStructureByWhatExists) {
    using V = std::vector<std::string>;
    // A multipart appears only where there is something to group: one text stands alone at depth
    // 0, two make an alternative, and attachments put a mixed part around whatever body exists, or
    // around themselves alone.
    const std::pair<const char*, V> cases[] = {
        {"no_body", {"0:text/plain 7bit"}},
        {"text", {"0:text/plain 7bit"}},
        {"html", {"0:text/html 7bit"}},
        {"both", {"0:multipart/alternative", "1:text/plain 7bit", "1:text/html 7bit"}},
        {"attachments_only", {"0:multipart/mixed", "1:application/pdf base64", "1:text/csv base64"}},
        {"text_attachments", {"0:multipart/mixed", "1:text/plain 7bit", "1:application/pdf base64"}},
        {"both_attachments",
         {"0:multipart/mixed", "1:multipart/alternative", "2:text/plain 7bit", "2:text/html 7bit",
          "1:application/pdf base64", "1:text/csv base64"}},
        {"inline",
         {"0:multipart/mixed", "1:text/html 7bit", "1:image/png base64", "1:image/png base64",
          "1:text/plain base64", "1:application/octet-stream base64"}},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(shape(read(name)), expected) << name;

    auto no_body = read("no_body");
    // The order counts as well. There is no To, because this email names no recipient.
    EXPECT_EQ(no_body["names"], json({"From", "Subject", "Message-ID", "Date", "MIME-Version", "Content-Type",
                                      "Content-Transfer-Encoding"}));
    // Without a body there is still a text part, holding one empty line.
    EXPECT_EQ(part(no_body, 0)["data"], hex("\r\n"));
    EXPECT_EQ(part(no_body, 0)["charset"], "utf-8");

    auto text = read("text");
    EXPECT_EQ(part(text, 0)["text"], crlf("Hallo Bob,\nbis morgen.\n"));
    EXPECT_EQ(text["from"], addresses({{"Anna", "anna@example.org"}}));
    EXPECT_EQ(text["to"], addresses({{"", "bob@example.org"}}));

    auto both = read("both_attachments");
    // Indices for this message: 0 mixed, 1 alternative, 2 text, 3 HTML, 4 PDF, 5 CSV. No line end
    // is added to a text that has none.
    EXPECT_EQ(part(both, 2)["text"], "Anbei.");
    EXPECT_EQ(part(both, 3)["text"], "<p>Anbei.</p>");
    EXPECT_EQ(part(both, 3)["charset"], "utf-8");
    EXPECT_EQ(part(both, 4)["data"], hex_encode(kBinary));
    EXPECT_EQ(part(both, 4)["filename"], "bericht.pdf");
    EXPECT_EQ(part(both, 4)["disposition"], "attachment");
    // A text attachment comes back byte for byte, its mixed line ends included.
    EXPECT_EQ(part(both, 5)["data"], hex(kCsv));
    // No charset is claimed for an attached text, so its entry has "data" but no "text".
    EXPECT_EQ(part(both, 5)["charset"], nullptr);

    auto in = read("inline");
    EXPECT_EQ(part(in, 2)["cid"], "logo@x");
    EXPECT_EQ(part(in, 2)["disposition"], "inline");
    EXPECT_EQ(part(in, 2)["filename"], nullptr);
    // An inline part without a cid takes its name as one, which is what the HTML's cid:b.png
    // refers to.
    EXPECT_EQ(part(in, 3)["cid"], "b.png");
    EXPECT_EQ(part(in, 4)["data"], hex(crlf(kCsv)));  // an inline text is text: its line ends become CR LF
    // This attachment gives only a blob id; type and file name are both filled in by default.
    EXPECT_EQ(part(in, 5)["filename"], "Anhang");
}

TEST_F(Readers, TextTransferEncodingsDecodeToTheText) {
    // A few non-ASCII letters give quoted-printable, mostly non-ASCII text gives base64. The last
    // three are pure ASCII, but an overlong line, a bare CR or a NUL rules out 7bit.
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"umlauts", "quoted-printable", "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen,\nwir sehen uns bald wieder.\n"},
        {"mostly_non_ascii", "base64", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80!\n\xce\x93\xce\xb5\xce\xb9\xce\xb1\n"},
        {"long_line", "quoted-printable", std::string(200, 'x') + " =\nkurz \n"},
        {"bare_cr", "quoted-printable", "Zeile eins\rnoch eins\nZeile zwei\n"},
        {"nul", "quoted-printable", std::string("vor dem Nullbyte\0nach dem Nullbyte\n", 35)},
    };
    for (const auto& [name, cte, text] : cases) {
        auto p = part(read(name), 0);
        EXPECT_EQ(p["cte"], cte) << name;
        // Compared in hex, so that a NUL, a bare CR or a space before a line end cannot go
        // unnoticed.
        EXPECT_EQ(p["data"], hex(crlf(text))) << name;
    }
}

TEST_F(Readers, HeadersUnfoldAndDecodeToTheirValues) {
    auto h = read("encoded_headers");
    EXPECT_EQ(h["subject"], long_german());
    EXPECT_EQ(h["from"], addresses({{"Anna \xc3\x96zt\xc3\xbcrk", "anna@example.org"}}));
    // Seven generated recipients and the quoted one. This has to stop the test on failure, as the
    // next lines index up to 7.
    ASSERT_EQ(h["to"].size(), 8u);
    EXPECT_EQ(h["to"][3], addresses({{"J\xc3\xbcrgen M\xc3\xbcller", "person3@example.org"}})[0]);
    EXPECT_EQ(h["to"][7], addresses({{"Mueller, \"Hans\" \\ Jr.", "q@example.org"}})[0]);
    // Ninety letters without a space leave no place to fold, yet the line limit holds for this
    // header too.
    EXPECT_EQ(h["reply-to"], addresses({{std::string(90, 'r'), "r@example.org"}}));

    EXPECT_EQ(read("long_ascii_subject")["subject"],
              "A plain subject that is longer than seventy-seven characters, so it is encoded");
    // Left as it is, this text would be decoded by readers to "not encoded", so it has to be
    // encoded itself. Its trailing space must survive too.
    EXPECT_EQ(read("lookalike_subject")["subject"], "=?utf-8?q?not_encoded?= text ");
    EXPECT_EQ(read("plain_folded_subject")["subject"],
              "Seventy-seven characters, written plainly  and folded at white  space: fine");
    // Looks at the raw message, since the decoded value would be the same if the subject had been
    // encoded. With "Subject: " it comes to 84 characters, over the limit of 78, hence the fold;
    // the double spaces must survive it.
    EXPECT_NE(messages_["plain_folded_subject"].find("Subject: Seventy"), std::string::npos);
    EXPECT_NE(messages_["plain_folded_subject"].find("\r\n "), std::string::npos);

    auto t = read("threading");
    EXPECT_EQ(t["in-reply-to"], "<parent-0001@example.org>");
    EXPECT_EQ(t["references"],
              "<root-0001@example.org> <reply-0002@example.org> <reply-0003@example.org> <reply-0004@example.org> "
              "<parent-0001@example.org>");
    // The first group is the fixed time in nanoseconds, 1751360703000000000, in hex; then come the
    // counter's first value, 1, and the fixed 0xabc.
    EXPECT_EQ(t["message-id"], "<184e1547bfe4b600.1.abc@composer.test>");
}

// An injected header would show up as an extra entry in "names", so the full list is compared.
// What happens to the bad value differs by field: subjects and file names keep it in encoded form,
// display names lose the line breaks, addresses and ids are dropped, and types are replaced.
TEST_F(Readers, HostileValuesStayInsideTheirHeader) {
    // From and Subject are expected even where the email sets neither, as in inject_name, which
    // has only a recipient.
    const json plain_names = {"From", "Subject", "Message-ID", "Date", "MIME-Version", "Content-Type",
                              "Content-Transfer-Encoding"};
    const json to_names = {"From", "To", "Subject", "Message-ID", "Date", "MIME-Version", "Content-Type",
                           "Content-Transfer-Encoding"};

    auto s = read("inject_subject");
    EXPECT_EQ(s["names"], plain_names);
    EXPECT_EQ(s["subject"], "Hallo" + kEvil);

    auto n = read("inject_name");
    EXPECT_EQ(n["names"], to_names);
    EXPECT_EQ(n["to"], addresses({{"EveBcc: evil@example.org", "bob@example.org"}}));  // line breaks dropped

    auto a = read("inject_address");
    EXPECT_EQ(a["names"], to_names);
    // Five of the six addresses contain a line break, space, tab or angle bracket. Each is left
    // out whole, not repaired, and the good one stays.
    EXPECT_EQ(a["to"], addresses({{"", "ok@example.org"}}));

    auto ids = read("inject_ids");
    EXPECT_EQ(ids["in-reply-to"], "<ok@example.org>");
    EXPECT_EQ(ids["references"], "<r@example.org>");

    auto types = read("inject_type");
    // A line break, a parameter and an empty string each turn the type into the generic one; the
    // plain image/png passes. The extra parentheses keep the macro from splitting the list at its
    // commas.
    EXPECT_EQ(shape(types), (std::vector<std::string>{"0:multipart/mixed", "1:application/octet-stream base64",
                                                      "1:application/octet-stream base64",
                                                      "1:application/octet-stream base64", "1:image/png base64"}));

    auto names = read("inject_filename");
    EXPECT_EQ(part(names, 1)["filename"], "a\"b\\c.pdf");
    // The line break comes back as part of the decoded name, which is why read() tolerates
    // Python's note on control characters for this case.
    EXPECT_EQ(part(names, 2)["filename"], "evil" + kEvil);
    EXPECT_EQ(part(names, 3)["filename"], "B\xc3\xa4r \xc3\xbc" "ber alles.pdf");
    EXPECT_EQ(part(names, 4)["filename"], long_name());
    EXPECT_EQ(part(names, 5)["filename"], std::string(90, 'n') + ".pdf");
    // "names" covers only the message's own header block, so the headers of the attachments are
    // checked in the raw text.
    for (const char* name : {"inject_type", "inject_filename"})
        EXPECT_EQ(messages_[name].find("\r\nBcc:"), std::string::npos) << messages_[name];
}

}  // namespace
}  // namespace vn::test
