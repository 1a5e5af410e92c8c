// The real program without any Secret Service: the vault's key lives in the credential layer's own file,
// so a private account added on one start is there on the next. A keyring that answers later takes the key
// over; one that is away again afterwards makes the key unreadable for that start, never replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e_offline/served_home.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"
#include "peers/test_ca.h"

namespace vn::test {
namespace {

constexpr const char* kKeylessUser = "ohne@example.test";
constexpr const char* kKeylessPassword = "datei-0600";

unsigned keyless_mode(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// The accounts "/app/accounts/list" names, by address.
std::vector<std::string> listed_accounts(PipeProgram& program) {
    EXPECT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
    auto list = parse_json(program.request("POST", "/app/accounts/list", page_headers(), "{}").body);
    std::vector<std::string> emails;
    if (list && list->contains("accounts"))
        for (const auto& a : (*list)["accounts"]) emails.push_back(a.value("email", ""));
    return emails;
}

// The one credential record of the layer's folder.
json credential_record(const ProgramHome& home) {
    auto folder = home.root / "config" / "com.varnelo.mail" / "credentials";
    json record;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ++files;
        EXPECT_EQ(keyless_mode(entry.path()), 0600u) << entry.path();
        if (auto parsed = parse_json(read_file(entry.path()))) record = *parsed;
    }
    EXPECT_EQ(files, 1);
    EXPECT_EQ(keyless_mode(folder), 0700u);
    return record;
}

TEST(KeylessRestart, APrivateAccountAddedWithoutAKeyringIsThereAfterRestarts) {
    FakeVarneloServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ProgramHome home;  // its bus is "disabled:": no Secret Service answers
    home.serve_from(server);
    server.reply("GET", "/api/app/bootstrap", FakeReply(200, R"({"user":"anna@example.org"})"));
    Dovecot imap(std::vector<std::pair<std::string, std::string>>{{kKeylessUser, kKeylessPassword}});
    ASSERT_TRUE(imap.ok()) << imap.error();
    SmtpPeer smtp(kKeylessUser, kKeylessPassword);  // the add signs in to the SMTP server too
    ASSERT_TRUE(smtp.ok()) << smtp.error();
    home.trust_file = (home.root / "trust.pem").string();
    {
        std::ofstream out(home.trust_file);
        out << read_file(server.ca_file()) << read_file(TestCa::trusted().cert());
    }

    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
        json form{{"kind", "other"}, {"email", kKeylessUser}, {"password", kKeylessPassword},
                  {"imapHost", imap.address()}, {"smtpHost", smtp.address()}};
        ASSERT_EQ(program.request("POST", "/app/accounts/add", page_headers(), form.dump()).body, R"({"id":"ext:1","ok":true})");
        EXPECT_EQ(program.quit(), 0);
    }
    json record = credential_record(home);
    EXPECT_EQ(record.value("keptIn", ""), "file") << record.dump();
    EXPECT_TRUE(record.contains("secret"));

    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        EXPECT_EQ(listed_accounts(program), std::vector<std::string>{kKeylessUser});
        EXPECT_EQ(program.quit(), 0);
    }

    // A keyring now answers: the key moves there and the file keeps no copy.
    const auto keyring_root = home.root / "keyring";
    {
        KeyringSession keyring(keyring_root);
        ASSERT_TRUE(keyring.ok()) << keyring.error();
        home.bus = keyring.address();
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        EXPECT_EQ(listed_accounts(program), std::vector<std::string>{kKeylessUser});
        EXPECT_EQ(program.quit(), 0);
    }
    record = credential_record(home);
    EXPECT_EQ(record.value("keptIn", ""), "keyring") << record.dump();
    EXPECT_FALSE(record.contains("secret"));

    // The keyring is away for one start: nothing replaces the key it holds.
    home.bus = "disabled:";
    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        EXPECT_EQ(listed_accounts(program), std::vector<std::string>{});
        EXPECT_EQ(program.quit(), 0);
    }
    record = credential_record(home);
    EXPECT_EQ(record.value("keptIn", ""), "keyring") << record.dump();

    // Back again, it gives the same key: the account is still there.
    std::filesystem::remove(keyring_root / "bus");
    {
        KeyringSession keyring(keyring_root);
        ASSERT_TRUE(keyring.ok()) << keyring.error();
        home.bus = keyring.address();
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        EXPECT_EQ(listed_accounts(program), std::vector<std::string>{kKeylessUser});
        EXPECT_EQ(program.quit(), 0);
    }
}

}  // namespace
}  // namespace vn::test
