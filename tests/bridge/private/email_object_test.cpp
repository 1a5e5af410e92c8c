// Email objects built from IMAP data and raw messages: keywords, thread ids, header and body
// properties, previews, body classification and property selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "bridge/private_changes.h"
#include "bridge/private_email.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_reading.h"
#include "common/encoding.h"
#include "testkit.h"

namespace vn::bridge {
namespace {

// Feeds raw messages with made-up IMAP data into the Email conversion and compares the JSON that
// comes out. Most tests go through build, which fixes the id, folder, date and size, so that only
// the raw text, the flags and the property selection vary. The later tests fill the IMAP data
// themselves: one checks selections against the full object, another checks that the tree form and
// the directly written text agree with each other and with a kept file. The thread id is also
// compared across its separate ways out: the member, the out parameter and created_thread_id.
json build(std::string raw, std::vector<std::string> flags = {}, const json* properties = nullptr) {
    ImapMessageData data{"bx.7.3", "INBOX", std::move(flags), "2026-01-02T03:04:05Z", 321, to_bytes(raw)};
    return imap_to_jmap_email(data, properties);
}

TEST(EmailObject, KeywordsFromFlags) {
    // System flags match in any case, so \ANSWERED gives $answered. \Recent and \deleted give no
    // keyword at all, and other flags keep their spelling.
    json email = build("Subject: a\r\n\r\nx\r\n", {"\\Seen", "\\ANSWERED", "\\Recent", "\\deleted", "$Forwarded", "MeinWort"});
    EXPECT_EQ(email["keywords"], (json{{"$seen", true}, {"$answered", true}, {"$Forwarded", true}, {"MeinWort", true}}));
    EXPECT_EQ(email["mailboxIds"], (json{{short_hash_id('b', "INBOX"), true}}));
    EXPECT_EQ(email["id"], "bx.7.3");
    EXPECT_EQ(email["blobId"], "bx.7.3");
    // The size is the one stated in the IMAP data: the raw text here has only 17 bytes.
    EXPECT_EQ(email["size"], 321);
    EXPECT_EQ(email["receivedAt"], "2026-01-02T03:04:05Z");
}

TEST(EmailObject, RepliesShareTheirRootsThreadId) {
    const std::string root = short_hash_id('t', "root@x");
    // The thread id is hashed from the first id in References, else from In-Reply-To, else from
    // the message's own Message-ID. The second case lists root@x before mid@x, so the root wins
    // although In-Reply-To names mid@x.
    const std::pair<const char*, std::string> cases[] = {
        {"Message-ID: <root@x>\r\n", root},
        {"Message-ID: <r1@x>\r\nReferences: <root@x> <mid@x>\r\nIn-Reply-To: <mid@x>\r\n", root},
        {"Message-ID: <r2@x>\r\nIn-Reply-To: <root@x>\r\n", root},
        {"Subject: alone\r\n", short_hash_id('t', "")},
    };
    for (const auto& [headers, thread] : cases)
        EXPECT_EQ(build(std::string(headers) + "\r\nText\r\n")["threadId"], thread) << headers;
}

// A created message's thread id, read from its thread fields alone, is the one Email/get reports.
TEST(EmailObject, CreatedMessagesGetTheThreadIdEmailGetReports) {
    std::string many;
    // This makes a folded To header of about 38 kB, so the thread fields of the second case begin
    // far into the message.
    for (int i = 0; i < 3000; ++i) many += (i ? ",\r\n\t" : "") + std::string("<p") + std::to_string(i) + "@x>";
    // The cases vary what a header scan can trip over: names in other cases, values that begin on
    // a folded line, a tab after the colon, and a Subject whose value looks like a Message-ID
    // field.
    const std::string cases[] = {
        "Message-ID: <root@x>\r\n",
        "To: " + many + "\r\nmessage-id:\r\n <r1@x>\r\nREFERENCES: <root@x>\r\n\t<mid@x>\r\nIn-Reply-To: <mid@x>\r\n",
        "In-Reply-To:\t<root@x>\r\nSubject: Message-ID: <no@x>\r\n",
        "Subject: alone\r\n",
    };
    for (const auto& headers : cases) {
        // The body begins with a line that looks like a Message-ID field. It must not count, since
        // the header ends at the blank line.
        const std::string raw = headers + "\r\nMessage-ID: <body@x>\r\n";
        // Id and folder are the same ones build uses, so the two results can differ only through
        // how the thread fields are read.
        EXPECT_EQ(created_thread_id("bx.7.3", "INBOX", to_bytes(raw)), build(raw)["threadId"]) << headers.substr(0, 60);
    }
}

TEST(EmailObject, HeaderProperties) {
    // The header mixes both encoded-word forms, an address group, a folded value and a date with
    // an offset, to reach each kind of parsed property at once.
    json email = build(
        "From: =?utf-8?Q?J=C3=BCrgen?= <j@x.example>\r\n"
        "To: Team: a@x.example, \"B\" <b@x.example>;, c@x.example\r\n"
        "Reply-To: r@x.example\r\n"
        "Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
        "Date: Tue, 15 Dec 2026 10:11:12 +0200\r\n"
        "Message-ID: <m1@x>\r\n"
        "In-Reply-To: <p@x>\r\n"
        "List-Id: Liste\r\n <liste.x.example>\r\n"
        "\r\nText\r\n");
    EXPECT_EQ(email["from"], json::parse(R"([{"name": "Jürgen", "email": "j@x.example"}])"));
    // The group name "Team" disappears and its members join the plain list in order. An address
    // without a display name gets null, not an empty text.
    EXPECT_EQ(email["to"], json::parse(R"([{"name": null, "email": "a@x.example"}, {"name": "B", "email": "b@x.example"},
                                           {"name": null, "email": "c@x.example"}])"));
    EXPECT_EQ(email["replyTo"], json::parse(R"([{"name": null, "email": "r@x.example"}])"));
    // A header that is not there still gives a member, with the value null.
    EXPECT_EQ(email["cc"], nullptr);
    EXPECT_EQ(email["subject"], "Grüße");
    // The sender's offset is kept and not converted to UTC. Only a zero offset is written as Z, as
    // the next dates show.
    EXPECT_EQ(email["sentAt"], "2026-12-15T10:11:12+02:00");
    // Message ids lose their angle brackets and come as a list even when there is just one.
    EXPECT_EQ(email["messageId"], json::array({"m1@x"}));
    EXPECT_EQ(email["inReplyTo"], json::array({"p@x"}));
    EXPECT_EQ(email["references"], nullptr);
    EXPECT_EQ(build("Date: Tue, 15 Dec 2026 10:11:12 +0000\r\n\r\nx")["sentAt"], "2026-12-15T10:11:12Z");
    EXPECT_EQ(build("Date: Tue, 15 Dec 2026 10:11:12 -0530\r\n\r\nx")["sentAt"], "2026-12-15T10:11:12-05:30");

    // header: properties: the raw value, trimmed, folds kept; the name in any case; a form suffix ignored.
    const json properties = json::array({"header:List-Id:asText", "header:list-id", "header:X-Fehlt", "header:Li st", 5});
    // List-Id occurs twice, and the last one is the value reported.
    json selected = build(
        "List-Id: alt\r\nList-Id: Liste\r\n <liste.x.example>\r\nSubject: s\r\n\r\nText\r\n", {}, &properties);
    // The id is in the result although the selection does not name it. Each header member keeps
    // the spelling of its request, so one header can appear under two keys.
    EXPECT_EQ(selected, json::parse(R"({"id": "bx.7.3", "header:List-Id:asText": "Liste\r\n <liste.x.example>",
        "header:list-id": "Liste\r\n <liste.x.example>", "header:X-Fehlt": null, "header:Li st": null})"));
}

TEST(EmailObject, PreviewCollapsesWhiteSpaceAndCutsWholeCharacters) {
    EXPECT_EQ(build("\r\n  Eins\tzwei\r\n\r\n   drei  \r\n")["preview"], "Eins zwei drei");
    std::string long_text;
    // Each round adds one character of two bytes, 600 bytes in all. The expected 512 bytes are 256
    // whole characters.
    for (int i = 0; i < 300; ++i) long_text += "\xc3\xa4";
    std::string preview = build("Content-Type: text/plain; charset=utf-8\r\n\r\n" + long_text)["preview"];
    EXPECT_EQ(preview, long_text.substr(0, 512));
    // The content of the style element is dropped together with the tags. The decoded no-break
    // space and the line end count as white space, so single spaces remain around the &.
    EXPECT_EQ(build("Content-Type: text/html\r\n\r\n<html><style>p{}</style><p>Hallo&nbsp;&amp;\r\n<b>Welt</b></p>")["preview"],
              "Hallo & Welt");
    // Without a text part the preview is an empty text, not null.
    EXPECT_EQ(build("Content-Type: image/png\r\n\r\nxx")["preview"], "");
}

// Three multiparts are nested here: mixed holds related and the PDF, related holds alternative and
// the image, and alternative holds the two texts. The doubled angle brackets of the Content-ID are
// deliberate input, as the expected cid is plain logo@x.
const std::string kMixed =
    "Subject: Bild\r\n"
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
    "\r\n"
    "Hallo\r\n"
    "--a\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hallo</p>\r\n"
    "--a--\r\n"
    "--r\r\n"
    "Content-Type: image/png\r\n"
    "Content-Disposition: inline\r\n"
    "Content-ID: <<logo@x>>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0K\r\n"
    "--r--\r\n"
    "--m\r\n"
    "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERg==\r\n"
    "--m--\r\n";

// The line end before a boundary belongs to the boundary, not to the part.
TEST(EmailObject, BodyPartsAndAttachments) {
    json email = build(kMixed);
    // A part's blob id is the message's blob id, a tilde and the part number, so a part can be
    // named without any other state.
    auto part = [](int index, const char* type, json name, int size, json disposition, json cid) {
        return json{{"partId", std::to_string(index)}, {"blobId", "bx.7.3~" + std::to_string(index)}, {"type", type},
                    {"name", name}, {"size", size}, {"disposition", disposition}, {"cid", cid}};
    };
    // Numbers run depth first and count the containers too: mixed is 0, related 1 and alternative
    // 2, so the first text is part 3.
    const json text = part(3, "text/plain", nullptr, 5, nullptr, nullptr);
    const json html = part(4, "text/html", nullptr, 12, nullptr, nullptr);
    // Sizes are those of the decoded content: the eight base64 characters of the image stand for 6
    // bytes, those of the PDF for 4.
    const json image = part(5, "image/png", nullptr, 6, "inline", "logo@x");
    const json pdf = part(6, "application/pdf", "a.pdf", 4, nullptr, nullptr);
    EXPECT_EQ(email["textBody"], json::array({text}));
    EXPECT_EQ(email["htmlBody"], json::array({html}));
    // The inline image is listed as an attachment, yet it does not make hasAttachment true by
    // itself; the PDF does that here.
    EXPECT_EQ(email["attachments"], json::array({image, pdf}));
    EXPECT_EQ(email["hasAttachment"], true);
    // The structure is flat: the leaves sit directly below the root type, and the related and
    // alternative containers are not shown.
    EXPECT_EQ(email["bodyStructure"], (json{{"type", "multipart/mixed"}, {"subParts", {text, html, image, pdf}}}));
    // Only the text parts have values, keyed by their part number.
    EXPECT_EQ(email["bodyValues"], json::parse(R"({"3": {"value": "Hallo", "isEncodingProblem": false, "isTruncated": false},
        "4": {"value": "<p>Hallo</p>", "isEncodingProblem": false, "isTruncated": false}})"));

    // Without the PDF only the inline image is left: no attachment in the user's sense.
    std::string inline_only = kMixed.substr(0, kMixed.find("--m\r\nContent-Type: application/pdf")) + "--m--\r\n";
    EXPECT_EQ(build(inline_only)["hasAttachment"], false);

    json single = build("Content-Type: text/plain\r\n\r\nx");
    // A message that is a single part is its own only sub-part, with number 0.
    EXPECT_EQ(single["bodyStructure"], (json{{"type", "text/plain"}, {"subParts", {part(0, "text/plain", nullptr, 1, nullptr, nullptr)}}}));
}

TEST(EmailObject, PropertySelectionAndUnreadableInput) {
    const json subject = json::array({"subject", 3});
    EXPECT_EQ(build("Subject: nur\r\n\r\nx", {}, &subject), (json{{"id", "bx.7.3"}, {"subject", "nur"}}));
    // A selection without any usable name still counts as a selection: it gives the id alone, not
    // the full object.
    const json none = json::array({7});
    EXPECT_EQ(build("Subject: nur\r\n\r\nx", {}, &none), (json{{"id", "bx.7.3"}}));
    // An empty message still gives an object, but without the members that need a readable
    // message. A caller must therefore look for threadId before using it.
    json empty = build("");
    EXPECT_EQ(empty.size(), 6u) << empty;
    EXPECT_FALSE(empty.contains("threadId"));
}

TEST(EmailObject, FlagNamesAndInternalDates) {
    auto atom = [](std::string t) { return imap::Value{imap::Value::Kind::atom, false, std::move(t), {}}; };
    // The wildcard \* is among the flags because it is not a flag a message can carry, and the
    // result must leave it out.
    imap::Value flags{imap::Value::Kind::list, false, "", {atom("\\Seen"), atom("\\*"), atom("$Label1"), atom("\\Flagged")}};
    // The items alternate between names and values, so the flags are the list that follows the
    // atom FLAGS.
    EXPECT_EQ(imap_flag_names({atom("UID"), atom("4"), atom("FLAGS"), flags}),
              (std::vector<std::string>{"\\Seen", "$Label1", "\\Flagged"}));
    // The offset is taken off to reach UTC: 02:44:25 at -0700 becomes 09:44:25, and 00:30 at +0100
    // falls back into the previous year. A day the calendar does not have gives no value.
    const std::pair<const char*, std::optional<std::string>> dates[] = {
        {"17-Jul-1996 02:44:25 -0700", "1996-07-17T09:44:25Z"},
        {" 1-Jan-2026 00:30:00 +0100", "2025-12-31T23:30:00Z"},
        {"31-Feb-2026 00:00:00 +0000", std::nullopt},
        {"gestern", std::nullopt},
    };
    for (const auto& [text, expected] : dates) EXPECT_EQ(internal_date_utc(text), expected) << text;
}

// Members left out of a selection are not built at all: what stays must equal the full object's members.
TEST(EmailObject, ASelectionKeepsExactlyTheFullObjectsMembers) {
    const json lists[] = {
        json::array({"subject", "preview", "hasAttachment"}),
        json::array({"attachments", "bodyValues", "header:List-Id", "threadId"}),
        json::array({"from", "to", "cc", "bcc", "replyTo", "sentAt", "textBody", "htmlBody", "bodyStructure", "keywords"}),
        json::array(),
    };
    for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() / "bridge" / "private" / "data" / "messages")) {
        if (entry.path().extension() != ".eml") continue;
        ImapMessageData data{"bx.7.3", "INBOX", {"\\Seen"}, "2026-01-02T03:04:05Z", 99, to_bytes(test::read_file(entry.path()))};
        const json full = imap_to_jmap_email(data);
        for (const auto& properties : lists) {
            json expected{{"id", full["id"]}};
            // Names the full object lacks, such as header:List-Id, are left out of the
            // expectation. That is why the same member is erased from the selected object below.
            for (const auto& p : properties)
                if (full.contains(p.get<std::string>())) expected[p.get<std::string>()] = full[p.get<std::string>()];
            std::optional<std::string> thread;
            json selected = imap_to_jmap_email(data, &properties, &thread);
            selected.erase("header:List-Id");  // only a selection has header: members
            EXPECT_EQ(selected, expected) << entry.path() << " " << properties;
            // The thread id comes out through the parameter even when the selection does not name
            // threadId.
            EXPECT_EQ(thread, full["threadId"].get<std::string>()) << entry.path();
        }
    }
}

// The Email objects' text, written without a tree, byte for byte as kept in data/email_texts.txt (one
// object a line) over the crafted messages and messages made to reach the writer's corners: every
// member, header properties in every spelling, invalid UTF-8, part numbers past 9, an unreadable message.
// The tree form dumps to the same text. Set VARNELO_WRITE_TEST_DATA=1 to write the file anew, then read
// every change before keeping it.
TEST(EmailObject, TheWrittenTextEqualsTheKeptTexts) {
    std::vector<std::string> raws;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() / "bridge" / "private" / "data" / "messages"))
        if (entry.path().extension() == ".eml") files.push_back(entry.path());
    // Directory order is not fixed, and the position of a message decides its id, folder and flags
    // below. Sorting keeps the text stable, but a new .eml file still shifts everything after it.
    std::ranges::sort(files);
    for (const auto& f : files) raws.push_back(test::read_file(f));
    raws.push_back(
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= \"zitiert\"\r\nFrom: \"A, B\" <a@x.test>, c@y.test\r\nTo: Liste:;\r\n"
        "Cc: <c@z.test>\r\nBcc: d@z.test\r\nReply-To: r@x.test\r\nDate: Tue, 1 Dec 2026 10:00:00 +0130\r\n"
        "Message-ID: <m@x.test>\r\nReferences: <a@x.test> <b@x.test>\r\nIn-Reply-To: <b@x.test>\r\n"
        "X-Leer:\r\nX-Gefaltet: eins\r\n  zwei\r\n\r\nHallo \"Welt\" \\ \t\x01\x1f Text\u00a0und\r\n\r\n  mehr\r\n");
    raws.push_back("Subject: \xff\xfe kaputt\r\nX-Roh: \xc3\x28\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n\xc3\x28 Text\r\n");
    std::string many = "Subject: viele Teile\r\nDate: Wed, 2 Dec 2026 23:59:59 -0800\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n";
    // The eleven parts take turns as text, inline HTML and named image. With the root as 0 they
    // are numbers 1 to 11, and the alternative with its two texts adds 12 to 14.
    for (int i = 0; i < 11; ++i) {
        if (i % 3 == 0) many += "--a\r\nContent-Type: text/plain\r\n\r\nTeil " + std::to_string(i) + "\r\n";
        else if (i % 3 == 1) many += "--a\r\nContent-Type: text/html\r\nContent-Disposition: inline\r\n\r\n<p>" + std::to_string(i) + "</p>\r\n";
        else
            many += "--a\r\nContent-Type: image/png; name=\"b" + std::to_string(i) + ".png\"\r\nContent-ID: <c" + std::to_string(i) +
                    "@x>\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n";
    }
    many += "--a\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nalt\r\n"
            "--b\r\nContent-Type: text/html\r\n\r\n<b>alt</b>\r\n--b--\r\n--a--\r\n";
    raws.push_back(many);
    raws.push_back("");
    raws.push_back(std::string("\x00\x01\x02 kein Kopf", 12));

    // The lists also hold a repeated name, a number and an invalid header name, so writer and tree
    // must agree on how they treat these as well.
    const json lists[] = {
        json::array({"id", "threadId", "mailboxIds", "keywords", "from", "to", "subject", "receivedAt", "sentAt", "size", "preview",
                     "hasAttachment"}),
        json::array({"header:Subject", "header:subject", "header:X-Nope", "header:Bad Name", "header:From:asText", "header:X-Leer",
                     "header:X-Gefaltet", "header:X-Roh", "threadId", "bodyValues", "subject", "subject"}),
        json::array({"bodyStructure", "attachments", "textBody", "htmlBody", "preview", 7, "blobId"}),
        json::array({"cc", "bcc", "replyTo", "messageId", "inReplyTo", "references"}),
        json::array(),
    };
    std::vector<std::optional<std::string>> threads;
    std::string actual;
    for (std::size_t r = 0; r < raws.size(); ++r) {
        // The index varies the IMAP data: odd ones get another folder with repeated and non-ASCII
        // flags, and every third, beginning with the first, has no received date.
        ImapMessageData data{"bx.7." + std::to_string(r + 1), r % 2 ? "Archiv" : "INBOX",
                             r % 2 ? std::vector<std::string>{"\\Seen", "\\SEEN", "$x", "$x", "\u00c4rger", "\\Recent"}
                                   : std::vector<std::string>{"\\Flagged", "\\Draft", "\\Answered", "\\Deleted"},
                             r % 3 ? std::optional<std::string>("2026-01-02T03:04:05Z") : std::nullopt, 1000 + r, to_bytes(raws[r])};
        // The null pointer asks for the full object, so each message gives six lines, in this
        // order.
        for (const json* properties : {static_cast<const json*>(nullptr), &lists[0], &lists[1], &lists[2], &lists[3], &lists[4]}) {
            Bytes text;
            JsonWriter out(text);
            std::optional<std::string> thread;
            write_jmap_email(out, data, properties, &thread);
            std::optional<std::string> tree_thread;
            // This comparison does not depend on the kept file, so it still finds a difference
            // between the two forms while the file is being written anew.
            EXPECT_EQ(dump_json(imap_to_jmap_email(data, properties, &tree_thread)), to_string(text)) << r;
            EXPECT_EQ(thread, tree_thread) << r;
            actual += to_string(text) + "\n";
        }
    }
    const auto kept = test::source_dir() / "bridge" / "private" / "data" / "email_texts.txt";
    // The variable only has to be set; its value is not looked at. The file is then written before
    // it is read back, so the last check compares the text with itself.
    if (std::getenv("VARNELO_WRITE_TEST_DATA")) test::write_file(kept, actual);
    EXPECT_EQ(actual, test::read_file(kept));
}

}  // namespace
}  // namespace vn::bridge
