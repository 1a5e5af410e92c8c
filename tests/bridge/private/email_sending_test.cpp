// Writing and sending a private account's mail through the local API against a real dovecot and
// aiosmtpd: drafts appended with their attachments, submitted with the Bcc only in the envelope, moved
// to Sent without \Draft and destroyed; uploads imported into a folder; flag changes and moves.
#include <gtest/gtest.h>

#include <regex>

#include "api/commands.h"
#include "bridge/private/private_peers.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_submission.h"
#include "common/encoding.h"
#include "peers/bridge_support.h"
#include "store/blobs.h"

namespace vn::test {
namespace {

// Login of the dovecot mailbox and From address of the composed drafts at once, so the tests can
// compare an envelope sender with it directly.
constexpr const char* kSendingUser = "w@example.test";
constexpr const char* kSendingPassword = "schreiben-42";

// Each test sends JMAP calls through the local API and then checks up to three places: the JSON
// answer, the folders as doveadm sees them, and the envelopes the SMTP peer recorded. Looking at
// the servers themselves shows that an answer reporting success also had its effect.
class EmailSending : public PrivatePeersTest {
protected:
    EmailSending() : PrivatePeersTest(kSendingUser, kSendingPassword) {}
    void SetUp() override {
        PrivatePeersTest::SetUp();
        // A fatal gtest assertion returns just from the function it stands in, so a failure in the
        // base SetUp would still run on to here. The check keeps an account from being added on
        // top of a failed setup.
        if (!HasFatalFailure()) add_account();
    }
    // Stores the bytes for account ext:1 and returns the id that attachments and imports refer to.
    // If the answer has no blobId, the conversion from null to a string throws and ends the test,
    // so no caller goes on with an empty id.
    std::string upload(const std::string& bytes, const std::string& type) {
        auto r = local("POST", "/api/upload?account=ext:1", bytes, {{"content-type", type}});
        EXPECT_EQ(r.status, 200) << body_of(r);
        return parse_json(body_of(r)).value_or(json())["blobId"].get<std::string>();
    }
    // "uid flags" of each message in the folder, one line each.
    std::string flags(const std::string& folder) {
        // The flow format prints "key=value" pairs, hence the searches for "uid=1" in the tests. A
        // folder without messages gives an empty string, which the tests take as proof that a
        // message has left.
        return imap_.doveadm({"-f", "flow", "fetch", "-u", kSendingUser, "uid flags", "mailbox", folder}).out;
    }
    std::vector<SmtpRecord> messages() {
        std::vector<SmtpRecord> out;
        // Records without a sender are dropped, so the size of the result counts mails that got an
        // envelope.
        for (auto& r : smtp_.records())
            if (!r.mail_from.empty()) out.push_back(std::move(r));
        return out;
    }
    // A complete, sendable mail with one sender, one To address and a text body. Members in
    // `extra` are added or take the place of the default ones; it must be an object, since
    // update() throws on anything else.
    json draft(json extra = json::object()) {
        // The braces decide the JSON type: a list of pairs that start with a string becomes an
        // object, and one more pair of braces around it makes an array holding that object.
        // Dropping a level turns an address list into a single address object.
        json e{{"from", {{{"email", kSendingUser}, {"name", "Wer Schreibt"}}}},
               {"to", {{{"email", "an@example.test"}}}},
               {"subject", "Bericht"},
               {"textBody", {{{"partId", "t"}}}},
               {"bodyValues", {{"t", {{"value", "Im Anhang der Bericht."}}}}}};
        // update() replaces top-level members whole. A `from` holding just a name thus leaves no
        // trace of the default address, and a new `to` list is not appended to the old one.
        e.update(extra);
        return e;
    }

    // Mailbox ids are derived from the folder name alone, so they can be computed here without
    // asking for the mailbox list first.
    const std::string drafts_ = bridge::short_hash_id('b', "Drafts");
    const std::string sent_ = bridge::short_hash_id('b', "Sent");
    const std::string inbox_ = bridge::short_hash_id('b', "INBOX");
};

TEST_F(EmailSending, ADraftWithAnAttachmentIsSentAndMovedToSentThenDestroyed) {
    const std::string pdf = "%PDF-1.4 Bericht\n";
    const std::string blob = upload(pdf, "application/pdf");
    // Patch paths: null takes a mailbox or keyword away, true adds one. Leaving Drafts and
    // entering Sent together make this a move, and the draft mark goes in the same step.
    json patch{{"mailboxIds/" + drafts_, nullptr}, {"mailboxIds/" + sent_, true}, {"keywords/$draft", nullptr}};
    // The order of the calls matters: "#d" in the submission refers to the creation id "d" of the
    // Email/set before it, whose real id is not known when the batch is written.
    json calls = json::array({
        json::array({"Email/set",
                     {{"create", {{"d", draft({{"mailboxIds", {{drafts_, true}}},
                                               {"keywords", {{"$draft", true}, {"$seen", true}}},
                                               {"bcc", {{{"email", "blind@example.test"}}}},
                                               {"attachments", {{{"blobId", blob}, {"type", "application/pdf"}, {"name", "bericht.pdf"}}}}})}}}},
                     "0"}),
        json::array({"EmailSubmission/set",
                     {{"create", {{"s", {{"emailId", "#d"}, {"identityId", "ext"}}}}}, {"onSuccessUpdateEmail", {{"#s", patch}}}},
                     "1"}),
    });
    json responses = jmap_batch(calls);
    // Two calls give three responses, because onSuccessUpdateEmail adds an Email/set response of
    // its own after the submission's.
    ASSERT_EQ(responses.size(), 3u) << responses;

    // The message has already left Drafts by now. Its old id can still be worked out from the
    // folder and UID, and it is the one the create answered.
    const std::string stored = email_id("Drafts", 1);
    const json& created = responses[0][1]["created"]["d"];
    EXPECT_EQ(created["id"], stored) << responses[0];
    EXPECT_EQ(created["blobId"], stored);
    ASSERT_TRUE(created["threadId"].is_string());
    EXPECT_TRUE(created["threadId"].get<std::string>().starts_with("t"));
    EXPECT_GT(created["size"].get<int>(), 0);

    EXPECT_EQ(responses[1][0], "EmailSubmission/set");
    const json& submitted = responses[1][1];
    // A submission's id is "sent-" followed by its creation id, here "s".
    EXPECT_EQ(submitted["created"]["s"]["id"], "sent-s");
    EXPECT_EQ(submitted["created"]["s"]["undoStatus"], "final");
    EXPECT_TRUE(std::regex_match(submitted["created"]["s"]["sendAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << submitted;
    EXPECT_EQ(submitted["notCreated"], json::object());
    EXPECT_EQ(submitted["updated"], json::object());
    EXPECT_EQ(submitted["destroyed"], json::array());
    EXPECT_EQ(responses[2][0], "Email/set");
    // The added response carries the call id of the submission that caused it, "1", since the
    // client sent no call for it.
    EXPECT_EQ(responses[2][2], "1");
    // The update is reported under the id the message had in Drafts, with null as its value. The
    // new id that came with the move is not told here; it is computed below from the Sent folder.
    EXPECT_EQ(responses[2][1]["updated"], (json{{stored, nullptr}})) << responses[2];

    // The envelope has the Bcc address, the data no Bcc line.
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mail_from, kSendingUser);
    EXPECT_EQ(sent[0].rcpt_tos, (std::vector<std::string>{"an@example.test", "blind@example.test"}));
    EXPECT_EQ(sent[0].data.find("Bcc"), std::string::npos) << sent[0].data;
    EXPECT_NE(sent[0].data.find("bericht.pdf"), std::string::npos);
    // The 17 bytes of the attachment encode to 24 base64 characters, well below the usual line
    // length of 76, so the text can be searched for in one piece.
    EXPECT_NE(sent[0].data.find(base64_encode(pdf)), std::string::npos) << sent[0].data;

    // In Sent without \Draft, gone from Drafts.
    EXPECT_EQ(flags("Drafts"), "");
    std::string in_sent = flags("Sent");
    EXPECT_NE(in_sent.find("uid=1"), std::string::npos) << in_sent;
    EXPECT_NE(in_sent.find("\\Seen"), std::string::npos) << in_sent;
    EXPECT_EQ(in_sent.find("\\Draft"), std::string::npos) << in_sent;

    // Email/get reports the thread id the create answered.
    const std::string moved = email_id("Sent", 1);
    json got = jmap_batch(json::array({json::array({"Email/get", {{"ids", {moved}}, {"properties", {"threadId"}}}, "g"})}))[0][1];
    ASSERT_EQ(got["list"].size(), 1u) << got;
    EXPECT_EQ(got["list"][0]["threadId"], created["threadId"]);

    // A destroy under another UIDVALIDITY expunges nothing; the right id does.
    const std::string stale = bridge::private_email_id("Sent", std::uint32_t(imap_.uidvalidity(kSendingUser, "Sent")) + 1, 1);
    json kept = jmap_batch(json::array({json::array({"Email/set", {{"destroy", {stale, 5, "kaputt", "bunbekannt.1.1"}}}, "x"})}))[0][1];
    EXPECT_EQ(kept["destroyed"], json::array());
    EXPECT_EQ(kept["notDestroyed"][stale], (json{{"type", "notFound"}}));
    // "kaputt" cannot be split into the parts of an id at all, while "bunbekannt.1.1" has the
    // right shape but its folder part matches no folder; the two descriptions tell these cases
    // apart.
    EXPECT_EQ(kept["notDestroyed"]["kaputt"], (json{{"description", "unbekannte Kennung"}, {"type", "notFound"}}));
    EXPECT_EQ(kept["notDestroyed"]["bunbekannt.1.1"], (json{{"description", "unbekannter Ordner"}, {"type", "notFound"}}));
    // Four entries were asked for and three are reported: the number 5 is not a string, so it
    // cannot be a key of the answer and is passed over.
    EXPECT_EQ(kept["notDestroyed"].size(), 3u);
    EXPECT_NE(flags("Sent").find("uid=1"), std::string::npos);
    json gone = jmap_batch(json::array({json::array({"Email/set", {{"destroy", {moved}}}, "y"})}))[0][1];
    EXPECT_EQ(gone["destroyed"], json::array({moved})) << gone;
    EXPECT_EQ(flags("Sent"), "");
}

TEST_F(EmailSending, AttachmentsComeFromReceivedMailAndAStoredDraftIsSentThenDestroyed) {
    // This text is in the received message only in base64, so finding it in plain form in the new
    // draft shows that the part was decoded.
    const std::string note = "Notiz-Inhalt";
    ASSERT_EQ(imap_.doveadm({"save", "-u", kSendingUser, "-m", "INBOX"},
                            "From: a@example.test\r\nSubject: Mit Anhang\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"g\"\r\n\r\n--g\r\nContent-Type: text/plain\r\n\r\nText\r\n"
                            "--g\r\nContent-Type: text/plain; name=\"notiz.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                base64_encode(note) + "\r\n--g--\r\n")
                  .exit_code, 0);
    ASSERT_EQ(imap_.doveadm({"save", "-u", kSendingUser, "-m", "Drafts"},
                            "From: w@example.test\r\nTo: spaeter@example.test\r\nSubject: Gespeichert\r\n\r\nAlt\r\n")
                  .exit_code, 0);
    const std::string received = email_id("INBOX", 1), stored = email_id("Drafts", 1);
    // A blobId may point into a received message: "~2" after its id picks the second part, here
    // notiz.txt, and the bare id stands for the whole message, attached as message/rfc822.
    json forward = draft({{"attachments", {{{"blobId", received + "~2"}, {"type", "text/plain"}, {"name", "notiz.txt"}},
                                           {{"blobId", received}, {"type", "message/rfc822"}, {"name", "weiter.eml"}}}}});
    // Draft "g" asks for part 9 of a message with two parts and must fail without stopping "f".
    // The destroy list mixes the valid "#s" with an unknown creation id, a submission id without
    // "#" and a number; the stored draft must still be reported once.
    json responses = jmap_batch(json::array({
        json::array({"Email/set", {{"create", {{"f", forward}, {"g", draft({{"attachments", {{{"blobId", received + "~9"}}}}})}}}}, "0"}),
        json::array({"EmailSubmission/set", {{"create", {{"s", {{"emailId", stored}}}}}, {"onSuccessDestroyEmail", {"#s", "#nix", "sent-s", 3}}}, "1"}),
    }));
    ASSERT_EQ(responses.size(), 3u) << responses;
    // UID 2, because the draft saved by doveadm took UID 1.
    EXPECT_EQ(responses[0][1]["created"]["f"]["id"], email_id("Drafts", 2)) << responses[0];
    EXPECT_EQ(responses[0][1]["notCreated"]["g"], (json{{"description", "Anhang fehlt"}, {"type", "invalidProperties"}}));
    std::string composed = imap_.doveadm({"fetch", "-u", kSendingUser, "text", "mailbox", "Drafts", "uid", "2"}).out;
    // The part decoded from the received message, then written anew.
    EXPECT_NE(composed.find("\n" + note), std::string::npos) << composed;
    EXPECT_NE(composed.find("message/rfc822"), std::string::npos) << composed;
    EXPECT_NE(composed.find("weiter.eml"), std::string::npos) << composed;

    // The stored draft is fetched, sent and destroyed as asked.
    EXPECT_EQ(responses[1][1]["created"]["s"]["id"], "sent-s");
    EXPECT_EQ(responses[2][0], "Email/set");
    EXPECT_EQ(responses[2][1]["destroyed"], json::array({stored})) << responses[2];
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    // No envelope was given, so the sender comes from the From header of the stored message.
    EXPECT_EQ(sent[0].mail_from, "w@example.test");
    EXPECT_EQ(sent[0].rcpt_tos, std::vector<std::string>{"spaeter@example.test"});
    std::string drafts = flags("Drafts");
    // The space after the 1 ends the number, so that a UID such as 10 would not match. Draft 2 was
    // composed but not submitted and has to stay.
    EXPECT_EQ(drafts.find("uid=1 "), std::string::npos) << drafts;
    EXPECT_NE(drafts.find("uid=2"), std::string::npos) << drafts;
}

TEST_F(EmailSending, ImportedUploadsLandInTheChosenFolderAndLeaveTheBlobStore) {
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kSendingUser, "Archiv"}).exit_code, 0);
    const std::string archive = bridge::short_hash_id('b', "Archiv");
    const std::string eml = "From: Alt <alt@example.test>\r\nTo: neu@example.test\r\nSubject: Eingang\r\n"
                            "Message-ID: <imp@example.test>\r\n\r\nAlter Text\r\n";
    // The same bytes are uploaded twice, so that the two successful imports each have a blob whose
    // removal can be checked on its own.
    const std::string first = upload(eml, "message/rfc822"), second = upload(eml, "message/rfc822");
    // Three outcomes in one call: "i" goes to a known folder, "j" names a blob that does not
    // exist, and "k" names an unknown mailbox.
    json responses = jmap_batch(json::array({
        json::array({"Email/import",
                     {{"emails", {{"i", {{"blobId", first}, {"mailboxIds", {{archive, true}}}, {"keywords", {{"$seen", true}}}}},
                                  {"j", {{"blobId", "offline-blob-999999"}, {"mailboxIds", {{archive, true}}}}},
                                  {"k", {{"blobId", second}, {"mailboxIds", {{"bunbekannt", true}}}}}}}},
                     "0"}),
        json::array({"EmailSubmission/set", {{"create", {{"s", {{"emailId", "#i"}}}}}}, "1"}),
    }));
    ASSERT_EQ(responses.size(), 2u) << responses;
    const json& imported = responses[0][1];
    const std::string in_archive = email_id("Archiv", 1);
    // The size equals that of the upload. The thread id is the hash of the Message-ID without its
    // angle brackets, so it can be predicted here.
    EXPECT_EQ(imported["created"]["i"],
              (json{{"blobId", in_archive}, {"id", in_archive}, {"size", eml.size()}, {"threadId", bridge::short_hash_id('t', "imp@example.test")}}))
        << imported;
    // An unknown mailbox does not fail an import: the message lands in INBOX instead.
    EXPECT_EQ(imported["created"]["k"]["id"], email_id("INBOX", 1));
    EXPECT_EQ(imported["notCreated"], (json{{"j", {{"type", "blobNotFound"}}}}));
    for (const char* member : {"accountId", "oldState", "newState"}) EXPECT_TRUE(imported.contains(member));

    EXPECT_NE(flags("Archiv").find("\\Seen"), std::string::npos) << flags("Archiv");
    EXPECT_NE(flags("INBOX").find("uid=1"), std::string::npos);
    EXPECT_FALSE(store::load_offline_blob(*store_, first));
    EXPECT_FALSE(store::load_offline_blob(*store_, second));

    // The imported message is sent from the batch's copy to its To address.
    EXPECT_EQ(responses[1][1]["created"]["s"]["id"], "sent-s") << responses[1];
    auto sent = messages();
    ASSERT_EQ(sent.size(), 1u);
    // The sender is the From address of the imported mail, although it differs from the account's
    // own user.
    EXPECT_EQ(sent[0].mail_from, "alt@example.test");
    EXPECT_EQ(sent[0].rcpt_tos, std::vector<std::string>{"neu@example.test"});
}

TEST_F(EmailSending, SubmissionsTakeTheirRecipientsFromTheEnvelopeOrTheHeaders) {
    json drafts{{"a", draft()},
                {"b", draft({{"to", {{{"email", "Gleich@Example.test"}}}},
                             {"cc", {{{"email", "gleich@example.test"}}, {{"email", "zwei@example.test"}}}},
                             {"bcc", {{{"email", "GLEICH@example.test"}}, {{"email", "drei@example.test"}}}}})},
                {"c", draft({{"from", {{{"name", "Nur Name"}}}}})}};
    // A mailFrom parameter that asks for a later delivery must be refused; sending at once instead
    // would break the promise made to the user.
    json held{{"emailId", "#a"}, {"envelope", {{"mailFrom", {{"email", kSendingUser}, {"parameters", {{"HOLDUNTIL", "1"}}}}}}}};
    // Null parameters are accepted, unlike those above. The foreign mailFrom address is not used,
    // and the recipient entry without an email is skipped.
    json given{{"emailId", "#a"},
               {"envelope", {{"mailFrom", {{"email", "anders@example.test"}, {"parameters", nullptr}}},
                             {"rcptTo", {{{"email", "umleitung@example.test"}}, {{"name", "ohne"}}}}}}};
    // An empty rcptTo counts as given: it leads to noRecipients and does not fall back to the
    // draft's To address.
    json none{{"emailId", "#a"}, {"envelope", {{"rcptTo", json::array()}}}};
    json submissions{{"held", held},
                     {"given", given},
                     {"headers", {{"emailId", "#b"}}},
                     {"none", none},
                     {"nofrom", {{"emailId", "#c"}}},
                     {"unknown", {{"emailId", "#nix"}}}};
    json seen{{"keywords/$seen", true}};
    json calls = json::array({
        json::array({"Email/set", {{"create", drafts}}, "0"}),
        json::array({"EmailSubmission/set",
                     {{"create", submissions}, {"onSuccessUpdateEmail", {{"sent-headers", seen}, {"#none", seen}}}}, "1"}),
    });
    json responses = jmap_batch(calls);
    // No third response, so neither key set off an update: "sent-headers" lacks the "#" of a
    // creation id, and "#none" belongs to a submission that was refused.
    ASSERT_EQ(responses.size(), 2u) << responses;
    const json& answer = responses[1][1];
    EXPECT_EQ(answer["created"].size(), 2u) << answer;
    EXPECT_TRUE(answer["created"].contains("given"));
    EXPECT_TRUE(answer["created"].contains("headers"));
    const json& refused = answer["notCreated"];
    // Umlauts are written as UTF-8 bytes. A hex escape takes in every hex digit that follows it,
    // so when a text is changed, a letter from a to f right after an escape needs the literal
    // split there.
    EXPECT_EQ(refused["held"], (json{{"description", "Bei diesem Konto ist geplanter Versand nicht m\xc3\xb6glich."}, {"type", "forbidden"}}));
    EXPECT_EQ(refused["none"], (json{{"description", "Die Mail hat keine Empf\xc3\xa4nger."}, {"type", "noRecipients"}}));
    // Draft "c" has a name but no address in From, so there is no sender for an envelope.
    EXPECT_EQ(refused["nofrom"], (json{{"description", "Die Mail l\xc3\xa4sst sich nicht lesen."}, {"type", "invalidProperties"}}));
    EXPECT_EQ(refused["unknown"]["type"], "invalidProperties");

    auto sent = messages();
    ASSERT_EQ(sent.size(), 2u);
    // In key order: "given" went to the envelope's address from the message's sender; "headers" to each
    // address once, in the spelling first met.
    EXPECT_EQ(sent[0].mail_from, kSendingUser);
    EXPECT_EQ(sent[0].rcpt_tos, std::vector<std::string>{"umleitung@example.test"});
    // Draft "b" lists five addresses over To, Cc and Bcc. The Cc "gleich@" and the Bcc "GLEICH@"
    // differ from the To address in case alone and are dropped, which leaves three.
    EXPECT_EQ(sent[1].rcpt_tos, (std::vector<std::string>{"Gleich@Example.test", "zwei@example.test", "drei@example.test"}));
    EXPECT_EQ(sent[1].data.find("Bcc"), std::string::npos);
}

TEST_F(EmailSending, ARecipientThatCannotBeUsedFailsItsSubmissionAndNothingIsSent) {
    // SMTP puts the address between angle brackets, so a ">" inside it would end the path too
    // early.
    const std::string bad = "spitze>klammer@example.test";
    json drafts{{"h", draft({{"to", {{{"email", "an@example.test"}}, {{"email", bad}}}}})}};
    json submissions{
        {"headers", {{"emailId", "#h"}}},
        {"envelope",
         {{"emailId", "#h"},
          {"envelope",
           {{"rcptTo", {{{"email", "an@example.test"}}, {{"email", bad}}, {{"email", "ohne-klammeraffe"}}}}}}}},
    };
    json calls = json::array({
        json::array({"Email/set", {{"create", drafts}}, "0"}),
        json::array({"EmailSubmission/set", {{"create", submissions}}, "1"}),
    });
    json responses = jmap_batch(calls);
    ASSERT_EQ(responses.size(), 2u) << responses;
    // The draft is created in spite of the bad address; the refusal comes with the submission.
    ASSERT_TRUE(responses[0][1]["created"].contains("h")) << responses[0];
    const json& answer = responses[1][1];
    EXPECT_EQ(answer["created"], json::object()) << answer;
    const std::string description = "Die Mail hat ung\xc3\xbcltige Empf\xc3\xa4nger.";
    // The message itself could not carry the address; the envelope names one that SMTP cannot.
    EXPECT_EQ(answer["notCreated"]["headers"],
              (json{{"description", description}, {"invalidRecipients", {bad}}, {"type", "invalidRecipients"}}));
    // Every unusable address is listed, in the order given, so a client can mark them all at once;
    // the usable "an@" is not among them.
    EXPECT_EQ(answer["notCreated"]["envelope"], (json{{"description", description},
                                                      {"invalidRecipients", {bad, "ohne-klammeraffe"}},
                                                      {"type", "invalidRecipients"}}));
    // One bad address stops the whole submission: a partial delivery would tempt the user to send
    // again, and the good recipients would get the mail twice.
    EXPECT_TRUE(messages().empty()) << "nothing went to the others either";
}

TEST_F(EmailSending, UpdatesStoreFlagsMoveAndResolveCreatedIds) {
    ASSERT_EQ(imap_.doveadm({"mailbox", "create", "-u", kSendingUser, "Archiv"}).exit_code, 0);
    const std::string archive = bridge::short_hash_id('b', "Archiv");
    ASSERT_EQ(imap_.doveadm({"save", "-u", kSendingUser, "-m", "INBOX"}, "Subject: eins\r\n\r\nx\r\n").exit_code, 0);
    const std::string one = email_id("INBOX", 1);
    const std::string stale = bridge::private_email_id("INBOX", std::uint32_t(imap_.uidvalidity(kSendingUser, "INBOX")) + 1, 1);

    json empty = jmap_batch(json::array({json::array({"Email/set", json::object(), "e"})}))[0][1];
    // An Email/set without any work still answers with all members, empty ones included. The state
    // is "1" before and after.
    EXPECT_EQ(empty, (json{{"accountId", "ext:1"}, {"oldState", "1"}, {"newState", "1"}, {"created", json::object()},
                           {"updated", json::object()}, {"destroyed", json::array()}, {"notCreated", json::object()},
                           {"notUpdated", json::object()}, {"notDestroyed", json::object()}}));

    // The update of "#n" refers to a draft created in the same call, so creates have to be done
    // before updates. The first update names the mail's current folder, which must not count as a
    // move, and gives keywords both as an object and as a path.
    json answer = jmap_batch(json::array({json::array({"Email/set",
        {{"create", {{"n", draft()}, {"m", draft({{"attachments", {{{"blobId", "offline-blob-424242"}}}}})}}},
         {"update", {{one, {{"keywords", {{"$flagged", true}}}, {"keywords/$seen", true}, {"mailboxIds", {{inbox_, true}}}}},
                     {"#n", {{"keywords/Eigen", true}}},
                     {"#fehlt", {{"keywords/$seen", true}}},
                     {stale, {{"keywords/$seen", true}}},
                     {"bunbekannt.1.1", {{"keywords/$seen", true}}}}}},
        "s"})}))[0][1];
    // Without mailboxIds the draft goes to the drafts folder.
    const std::string made = email_id("Drafts", 1);
    EXPECT_EQ(answer["created"]["n"]["id"], made) << answer;
    EXPECT_EQ(answer["notCreated"]["m"], (json{{"description", "Anhang fehlt"}, {"type", "invalidProperties"}}));
    // The created draft is reported under its real id, not under "#n". A reference that cannot be
    // resolved, like "#fehlt" below, keeps the key the client wrote.
    EXPECT_EQ(answer["updated"], (json{{one, nullptr}, {made, nullptr}})) << answer;
    EXPECT_EQ(answer["notUpdated"]["#fehlt"], (json{{"description", "unbekannte Kennung"}, {"type", "serverFail"}}));
    EXPECT_EQ(answer["notUpdated"][stale], (json{{"type", "notFound"}}));
    // An unknown folder is a serverFail for an update, whereas a destroy answers the same id with
    // notFound.
    EXPECT_EQ(answer["notUpdated"]["bunbekannt.1.1"], (json{{"description", "unbekannter Ordner"}, {"type", "serverFail"}}));
    std::string inbox = flags("INBOX");
    EXPECT_NE(inbox.find("\\Flagged"), std::string::npos) << inbox;
    EXPECT_NE(inbox.find("\\Seen"), std::string::npos) << inbox;
    EXPECT_NE(flags("Drafts").find("Eigen"), std::string::npos) << flags("Drafts");

    // A mailboxIds object naming the current folder and another moves the message there.
    json moved = jmap_batch(json::array({json::array({"Email/set",
        {{"update", {{one, {{"mailboxIds", {{inbox_, true}, {archive, true}}}, {"keywords/$flagged", false}}},
                     {made, {{"mailboxIds/" + sent_, true}, {"mailboxIds/bunbekannt", true}}}}}}, "m"})}))[0][1];
    EXPECT_EQ(moved["updated"], (json{{one, nullptr}})) << moved;
    // One unknown folder among the targets fails the update, even though the other target, Sent,
    // exists.
    EXPECT_EQ(moved["notUpdated"][made], (json{{"description", "unbekannter Zielordner"}, {"type", "serverFail"}}));
    EXPECT_EQ(flags("INBOX"), "");
    std::string archived = flags("Archiv");
    EXPECT_NE(archived.find("\\Seen"), std::string::npos) << archived;
    // False removes a keyword just as null does in a patch, and the flag change has to hold in the
    // new folder as well, while \Seen is carried along.
    EXPECT_EQ(archived.find("\\Flagged"), std::string::npos) << archived;
}

// Thousands of header recipients: each address once, in header order, as first written; groups give
// their members, entries without an address are left out.
TEST(HeaderRecipients, EachAddressOnceInHeaderOrder) {
    std::string to, cc;
    for (int i = 0; i < 10000; ++i) {
        to += (i ? ", " : "") + std::string("Person ") + std::to_string(i) + " <p" + std::to_string(i) + "@Example.test>";
        // Cc repeats every even-numbered To address, 5000 in all, with the case changed in both
        // the local part and the domain, so that comparing exact strings would let them through.
        if (i % 2 == 0) cc += "P" + std::to_string(i) + "@example.TEST, ";
    }
    // The group brings one new address, "neu", and one already in To, "p1".
    cc += "Team: neu@example.test, p1@example.test;";
    auto message = mime::parse_mime_message(
        to_bytes("From: a@x\r\nTo: " + to + "\r\nCc: " + cc + "\r\nBcc: \"nur Name\" <>, blind@x\r\n\r\nx\r\n"));
    ASSERT_TRUE(message);
    auto recipients = bridge::header_recipients(*message);
    // 10000 from To, "neu" from the Cc group and "blind" from Bcc. The empty "<>" entry adds
    // nothing.
    ASSERT_EQ(recipients.size(), 10002u);
    EXPECT_EQ(recipients[0], "p0@Example.test");
    EXPECT_EQ(recipients[9999], "p9999@Example.test");
    EXPECT_EQ(recipients[10000], "neu@example.test");
    EXPECT_EQ(recipients[10001], "blind@x");
}

}  // namespace
}  // namespace vn::test
