// Building a private account from the add form, and the account counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bridge/private_accounts.h"
#include "store/ext_accounts.h"
#include "store/offline_store.h"
#include "store/settings.h"
#include "testkit.h"

namespace vn::bridge {
namespace {

// One add form as JSON text and the six connection values it must produce. Every expectation
// prints the form, so a failing row can be told from its neighbours.
struct FormCase {
    const char* form;
    const char* imap_host;
    std::uint16_t imap_port;
    TransportSecurity imap_security;
    const char* smtp_host;
    std::uint16_t smtp_port;
    TransportSecurity smtp_security;
};

TEST(AccountForm, HostsPortsAndSecuritiesFollowTheFormAndThePresets) {
    using enum TransportSecurity;
    // An own imapHost also supplies a missing SMTP host: a leading "imap." becomes "smtp.", so
    // imap.x.imap.example gives smtp.x.imap.example with the later "imap." untouched, while
    // mail.x.example is reused as it is. Security follows the port: 143 gives starttls and 465
    // gives tls. The text "143" is no port, so that row falls back to 993 with tls.
    const FormCase cases[] = {
        {R"({"kind":"webde","email":"a@web.example"})", "imap.web.de", 993, tls, "smtp.web.de", 587, starttls},
        {R"({"kind":"gmx","email":"a@x.example","smtpPort":25})", "imap.gmx.net", 993, tls, "mail.gmx.net", 25, starttls},
        {R"({"email":"a@x.example","imapHost":"imap.x.imap.example"})", "imap.x.imap.example", 993, tls,
         "smtp.x.imap.example", 587, starttls},
        {R"({"email":"a@x.example","imapHost":"mail.x.example","imapPort":143})", "mail.x.example", 143, starttls,
         "mail.x.example", 587, starttls},
        {R"({"email":"a@x.example","imapHost":"h","smtpHost":" s ","smtpPort":465,"imapPort":"143"})", "h", 993, tls, "s",
         465, tls},
        // Ports outside 1..65535, fractions and texts count as absent: the default applies.
        {R"({"email":"a@x.example","imapHost":"h","imapPort":65536,"smtpPort":70000})", "h", 993, tls, "h", 587, starttls},
        {R"({"email":"a@x.example","imapHost":"h","imapPort":0,"smtpPort":-465})", "h", 993, tls, "h", 587, starttls},
        {R"({"email":"a@x.example","imapHost":"h","imapPort":143.5,"smtpPort":18446744073709551615})", "h", 993, tls, "h",
         587, starttls},
    };
    for (const auto& c : cases) {
        // The parse result is dereferenced unchecked, so each form in the table has to be valid
        // JSON.
        auto a = build_private_account(*parse_json(std::string_view(c.form)), "ext:7");
        ASSERT_TRUE(a) << c.form;
        EXPECT_EQ(a->imap_host, c.imap_host) << c.form;
        EXPECT_EQ(a->imap_port, c.imap_port) << c.form;
        EXPECT_EQ(a->imap_security, c.imap_security) << c.form;
        EXPECT_EQ(a->smtp_host, c.smtp_host) << c.form;
        EXPECT_EQ(a->smtp_port, c.smtp_port) << c.form;
        EXPECT_EQ(a->smtp_security, c.smtp_security) << c.form;
    }
}

TEST(AccountForm, TextsAreTrimmedButThePasswordIsKeptAsGiven) {
    auto a = build_private_account(*parse_json(std::string_view(
                                       R"({"kind":" other ","email":"\u00a0b@x.example ","imapHost":"h","password":"  p w "})")),
                                   "ext:3");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "ext:3");
    EXPECT_EQ(a->kind, "other");
    EXPECT_EQ(a->email, "b@x.example");
    // The form gives neither a name nor a login, so both take the email in its trimmed form.
    EXPECT_EQ(a->name, "b@x.example");
    EXPECT_EQ(a->login, "b@x.example");
    EXPECT_EQ(a->password, "  p w ");
    EXPECT_FALSE(a->oauth);
}

TEST(AccountForm, TheFirstMissingFieldIsNamed) {
    // Email is checked before imapHost: the null form lacks both and reports email. A host of
    // blanks is empty after trimming and counts as missing.
    const std::pair<const char*, const char*> cases[] = {
        {"null", "email"},
        {R"({"email":"no-at-sign","imapHost":"h"})", "email"},
        {R"({"email":7,"imapHost":"h"})", "email"},
        {R"({"kind":"GMX","email":"a@x.example"})", "imapHost"},  // presets match case exactly
        {R"({"email":"a@x.example","imapHost":"   "})", "imapHost"},
    };
    for (const auto& [form, field] : cases) {
        auto a = build_private_account(*parse_json(std::string_view(form)), "ext:1");
        ASSERT_FALSE(a) << form;
        EXPECT_EQ(a.error(), field) << form;
    }
}

TEST(AccountCounter, NumbersAreUniqueUnderConcurrencyAndRestartAfterGarbage) {
    test::TempDir dir;
    auto store = *store::open_offline_store(dir.path(), std::nullopt);
    EXPECT_EQ(*store::take_next_account_number(*store), 1);
    // A stored text that is no number makes the counter start over at 1 and write "2", the number
    // to hand out next.
    EXPECT_TRUE(store::set_setting(*store, "next_account", "zwei"));
    EXPECT_EQ(*store::take_next_account_number(*store), 1);
    EXPECT_EQ(store::get_setting(*store, "next_account"), "2");

    // Each thread fills its own list, so the store is the only thing the threads share.
    std::vector<std::int64_t> taken[4];
    std::vector<std::thread> threads;
    for (auto& list : taken)
        threads.emplace_back([&store, &list] {
            for (int i = 0; i < 25; ++i) list.push_back(*store::take_next_account_number(*store));
        });
    for (auto& t : threads) t.join();
    std::vector<std::int64_t> all;
    for (const auto& list : taken) all.insert(all.end(), list.begin(), list.end());
    std::ranges::sort(all);
    ASSERT_EQ(all.size(), 100u);
    // The calls above left the counter at 2, so four threads taking 25 each must get 2 to 101.
    // After sorting, a duplicate or a gap shifts some entry away from its index plus 2.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], static_cast<std::int64_t>(i) + 2);
}

}  // namespace
}  // namespace vn::bridge
