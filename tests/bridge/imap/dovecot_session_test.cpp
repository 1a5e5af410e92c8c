// The IMAP session and our protocol layer against a real dovecot on the test's own loopback address.
#include <gtest/gtest.h>

#include <map>

#include "bridge/imap_session.h"
#include "peers/bridge_support.h"
#include "peers/dovecot.h"
#include "store/offline_store.h"

namespace vn::bridge {
namespace {

using test::drive;

constexpr const char* kUser = "anna@example.test";
constexpr const char* kPassword = "geheim";
constexpr const char* kOddUser = "odd@example.test";
// The password is q"uo\te; in an IMAP quoted string both the quote and the backslash gain a
// backslash, giving "q\"uo\\te" on the wire.
constexpr const char* kOddPassword = "q\"uo\\te";  // sent as an escaped quoted string

// gtest builds a new fixture for each test, so every test has its own server object, directory and
// store.
class DovecotSession : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, which is why the tests dereference
    // store_ unchecked.
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << server_.error();
        auto opened = store::open_offline_store(dir_.path(), std::nullopt);
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
    }
    Account account(TransportSecurity security, std::string user = kUser, std::string password = kPassword) {
        // 993 expects TLS from the first byte; 143 starts in plain text and is upgraded by
        // STARTTLS.
        return test::imap_account(server_.address(), security == TransportSecurity::tls ? 993 : 143, security,
                                  std::move(user), std::move(password));
    }

    test::Dovecot server_{{{kUser, kPassword}, {kOddUser, kOddPassword}}};
    test::TempDir dir_;
    // Declared after dir_, so the fixture lets go of the store before the directory it was opened
    // on is destroyed.
    std::shared_ptr<store::OfflineStore> store_;
};

TEST_F(DovecotSession, LoginAndSelectGiveTheServersUidvalidity) {
    const auto expected = server_.uidvalidity(kUser, "INBOX");
    // IMAP does not allow a UIDVALIDITY of zero, so the comparison below would mean nothing with
    // it.
    ASSERT_NE(expected, 0u);
    for (auto security : {TransportSecurity::tls, TransportSecurity::starttls}) {
        // The entry starts without a session, so the first select has to connect and sign in under
        // this security mode.
        PrivateAccountEntry entry{account(security), nullptr};
        auto uidvalidity = drive(select_private_folder(*store_, entry, "INBOX"));
        ASSERT_TRUE(uidvalidity) << transport_security_text(security);
        EXPECT_EQ(*uidvalidity, expected);
        // The second use reuses the open session; SELECT is sent again and still answers.
        auto* first = entry.session.get();
        auto again = drive(select_private_folder(*store_, entry, "Sent"));
        ASSERT_TRUE(again);
        EXPECT_EQ(entry.session.get(), first);
        EXPECT_EQ(*again, server_.uidvalidity(kUser, "Sent"));
        auto missing = drive(select_private_folder(*store_, entry, "Nirgends"));
        ASSERT_FALSE(missing);
        // The error is a variant; a folder the server refuses must come back as a MethodError, and
        // get_if gives null for any other alternative.
        auto* refusal = std::get_if<MethodError>(&missing.error());
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->type, "serverFail");
        EXPECT_TRUE(refusal->description.starts_with("no response: ")) << refusal->description;
    }
}

TEST_F(DovecotSession, SignInOutcomes) {
    auto odd = drive(open_imap_session(account(TransportSecurity::tls, kOddUser, kOddPassword), std::nullopt));
    EXPECT_TRUE(odd) << odd.error().text;

    // The wrong password also holds a quote and a backslash, so the AUTHENTICATIONFAILED code
    // shows that the server parsed the login and refused the credentials, not the syntax.
    auto wrong = drive(open_imap_session(account(TransportSecurity::starttls, kUser, "falsch\"\\"), std::nullopt));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, PrivateError::Kind::login);
    EXPECT_TRUE(wrong.error().text.starts_with("no response: [AUTHENTICATIONFAILED]")) << wrong.error().text;
    // Error texts must not repeat the password that was tried; the token below is held to the same
    // rule.
    EXPECT_EQ(wrong.error().text.find("falsch"), std::string::npos);

    // dovecot has no token endpoint: the XOAUTH2 exchange runs to the server's refusal.
    auto oauth = drive(open_imap_session(account(TransportSecurity::tls), std::string("token-123")));
    ASSERT_FALSE(oauth);
    EXPECT_EQ(oauth.error().kind, PrivateError::Kind::login);
    EXPECT_EQ(oauth.error().text.find("token-123"), std::string::npos);
}

// The layer's other offerings against the real server: APPEND with a synchronizing literal, FETCH of
// whole, partial and header-field bodies, names that need quoting, COPYUID, and untagged data another
// client caused arriving with the next command.
TEST_F(DovecotSession, ProtocolLayerAgainstTheServer) {
    auto session = drive(open_imap_session(account(TransportSecurity::tls), std::nullopt));
    ASSERT_TRUE(session) << session.error().text;
    auto& s = **session;
    // The body imitates protocol syntax: {3} looks like a literal's length, and the quotes and
    // parentheses like list data. It has to come back byte for byte.
    const std::string message = "From: a@example.test\r\nSubject: Gruesse {3}\r\n\r\n.zeile\r\n(klammer) \"x\"\r\n";
    auto run = [&](std::string command) { return drive(s.run(command)); };

    ASSERT_TRUE(run("CREATE \"Ordner \\\"A\\\\B\\\"\""));
    auto list = run("LIST \"\" \"Ordner*\"");
    ASSERT_TRUE(list) << list.error().text;
    ASSERT_EQ(list->untagged.size(), 1u);
    // A LIST answer holds flags, delimiter and name, so the name is at index 2. It was sent as
    // "Ordner \"A\\B\"" and must arrive with the escapes removed.
    EXPECT_EQ(list->untagged[0].data.at(2).text, "Ordner \"A\\B\"");

    auto selected = drive(s.select("INBOX"));
    ASSERT_TRUE(selected) << selected.error().text;
    auto appended = drive(s.append("\"INBOX\" (\\Seen)", message));
    ASSERT_TRUE(appended) << appended.error().text;
    auto uid = append_uid(appended->done);
    ASSERT_TRUE(uid);
    // A UID only has meaning together with its UIDVALIDITY; equality here lets the UID FETCH below
    // address the appended message.
    EXPECT_EQ(uid->uidvalidity, *selected->uidvalidity);

    auto fetched = run("UID FETCH " + std::to_string(uid->uid) +
                       " (BODY.PEEK[] BODY.PEEK[]<0.4> BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    ASSERT_TRUE(fetched) << fetched.error().text;
    const imap::Response* fetch = nullptr;
    for (const auto& u : fetched->untagged)
        if (u.keyword == "FETCH") fetch = &u;
    ASSERT_TRUE(fetch);
    std::map<std::string, std::string> items;
    const auto& list_items = fetch->data.at(0).items;
    // FETCH data is a flat list of alternating names and values, so the loop steps by two and
    // pairs entry i with i + 1; the bound ignores a name left without a value.
    for (std::size_t i = 0; i + 1 < list_items.size(); i += 2) items[list_items[i].text] = list_items[i + 1].text;
    EXPECT_EQ(items["BODY[]"], message);
    // The request <0.4> asks for four bytes from offset 0, but the answer names only the offset,
    // hence the key BODY[]<0> and the value "From".
    EXPECT_EQ(items["BODY[]<0>"], "From");
    EXPECT_EQ(items["BODY[HEADER.FIELDS (SUBJECT)]"], "Subject: Gruesse {3}\r\n\r\n");

    auto copied = run("UID COPY " + std::to_string(uid->uid) + " Sent");
    ASSERT_TRUE(copied) << copied.error().text;
    EXPECT_TRUE(copy_uid(copied->done));

    // A message delivered from outside shows up as EXISTS with the next command.
    auto saved = server_.doveadm({"save", "-u", kUser, "-m", "INBOX"}, "Subject: von aussen\r\n\r\nx\r\n");
    ASSERT_EQ(saved.exit_code, 0) << saved.out;
    auto noop = drive(s.noop());
    ASSERT_TRUE(noop) << noop.error().text;
    bool exists = false;
    // The count of 2 is the message appended above plus the one doveadm saved, so it relies on
    // INBOX being empty when the test starts.
    for (const auto& u : noop->untagged) exists = exists || (u.keyword == "EXISTS" && u.number == 2u);
    EXPECT_TRUE(exists);

    // A line break inside the quoted name would end the command early and send the rest as a
    // second line. The command is refused, and the LOGOUT that follows shows the session still
    // works.
    auto refused = drive(s.run("SELECT \"a\r\nb\""));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "validate: command line holds a line break");
    EXPECT_TRUE(drive(s.logout()));
}

}  // namespace
}  // namespace vn::bridge
