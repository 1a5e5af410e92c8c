/*
 * Pins the stored form of an account record: the exact text the writer gives and the texts the
 * reader takes or refuses. One sample record feeds all three tests, directly for the round trip
 * and with two fields emptied for the looser forms. For the refusals its own output is damaged in
 * one place at a time, so each failure has a single cause.
 */
#include <gtest/gtest.h>

#include "common/account.h"

namespace vn {
namespace {

// The password holds a quote and a backslash so that escaping is exercised, and the expiry is
// negative because the reader has to take signed values there.
Account sample() {
    Account a;
    a.id = "ext:3";
    a.kind = "gmx";
    a.email = "ada@example.test";
    a.name = "Ada";
    a.login = "ada";
    a.password = "p\"w\\";
    a.oauth = Tokens{"at", "rt", -5};
    a.imap_host = "imap.example.test";
    a.imap_port = 993;
    a.imap_security = TransportSecurity::tls;
    a.smtp_host = "smtp.example.test";
    a.smtp_port = 587;
    a.smtp_security = TransportSecurity::starttls;
    return a;
}

TEST(AccountRecord, StoredFormKeepsFieldOrderAndReadsBack) {
    Account a = sample();
    EXPECT_EQ(account_json(a),
              R"({"id":"ext:3","kind":"gmx","email":"ada@example.test","name":"Ada","login":"ada",)"
              R"("password":"p\"w\\","oauth":{"access":"at","refresh":"rt","expires":-5},)"
              R"("imap_host":"imap.example.test","imap_port":993,"imap_security":"tls",)"
              R"("smtp_host":"smtp.example.test","smtp_port":587,"smtp_security":"starttls"})");
    EXPECT_EQ(parse_account(account_json(a)), a);
    // Without tokens the member is still written, as null, and null reads back as no tokens.
    a.oauth.reset();
    EXPECT_NE(account_json(a).find(R"("oauth":null)"), std::string::npos);
    EXPECT_EQ(parse_account(account_json(a)), a);
}

TEST(AccountRecord, ReadsTheOtherAcceptedForms) {
    Account expected = sample();
    // The object below leaves out password and oauth, the array gives "" and null for them; both
    // must read as an empty password and no tokens.
    expected.oauth.reset();
    expected.password.clear();
    // Any order, unknown members, "emailAddress", no password, no oauth.
    auto object = parse_account(
        R"({"smtp_security":"starttls","smtp_port":587,"smtp_host":"smtp.example.test","imap_security":"tls",)"
        R"("imap_port":993,"imap_host":"imap.example.test","login":"ada","name":"Ada",)"
        R"("emailAddress":"ada@example.test","kind":"gmx","id":"ext:3","extra":[1]})");
    EXPECT_EQ(object, expected);
    auto array = parse_account(
        R"(["ext:3","gmx","ada@example.test","Ada","ada","",null,"imap.example.test",993,"tls",)"
        R"("smtp.example.test",587,"starttls"])");
    EXPECT_EQ(array, expected);
}

TEST(AccountRecord, RefusesDamagedRecords) {
    const std::string good = account_json(sample());
    // Swaps the first occurrence of a fragment. The check names a fragment that is no longer in
    // the written form, so a changed layout shows up here.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Port 65536 is one past the 16-bit range. The last entry is an array without its security
    // value, so 12 values where the accepted array has 13.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"("ext:1")",
        with(R"("id":"ext:3",)", R"("id":"ext:3","id":"ext:4",)"),  // a member twice
        with(R"("id":"ext:3",)", ""),                                // a required member missing
        with(R"("imap_port":993)", R"("imap_port":65536)"),
        with(R"("imap_port":993)", R"("imap_port":-1)"),
        with(R"("imap_port":993)", R"("imap_port":"993")"),
        with(R"("imap_security":"tls")", R"("imap_security":"ssl")"),
        with(R"("expires":-5)", R"("expires":1.5)"),
        with(R"(,"expires":-5)", ""),                                 // oauth without expires
        with(R"("password":"p\"w\\")", R"("password":null)"),
        with(R"("kind":"gmx")", R"("kind":7)"),
        R"(["ext:3","gmx","a@b","A","a","",null,"h",993,"tls","s",587])",  // 12 values
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_account(c)) << c;
}

}  // namespace
}  // namespace vn
