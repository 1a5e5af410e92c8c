// The account commands against a real dovecot and aiosmtpd on the test's own loopback address.
#include <gtest/gtest.h>

#include <future>

#include "bridge/private/private_peers.h"
#include "api/commands.h"
#include "bridge/oauth.h"
#include "bridge/private_accounts.h"
#include "peers/bridge_support.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"
#include "platform/child_process.h"
#include "store/accounts.h"
#include "store/ext_accounts.h"

namespace vn::test {
namespace {

constexpr const char* kUser = "u@example.test";
// The fixture passes this to its base class as the login, and the restart test searches the stored
// files for it byte for byte. It has to stay a text that would not turn up in a file by chance.
constexpr const char* kPassword = "geheim-4711";

// Each test posts JSON commands straight to the app's command handler and compares the JSON
// answers; the servers, the store and the state are inherited from the base class.
class AccountCommands : public PrivatePeersTest {
protected:
    // The build decides: only with a registered client id is the Microsoft sign-in offered.
    static bool microsoft_offered() { return bridge::oauth_provider("microsoft")->client_id.has_value(); }
    AccountCommands() : PrivatePeersTest(kUser, kPassword) {}
    // Refused commands must also answer 200, because the refusal is told by "ok" and "error" in
    // the body. A body that does not parse becomes a null value, so the caller's comparison fails
    // instead of this helper crashing.
    json command(const std::string& path, const std::string& body) {
        auto r = block_on(rt_, handle_app_command(state_, "POST", path, to_bytes(body)));
        EXPECT_EQ(r.status, 200) << path << " " << body_of(r);
        return parse_json(body_of(r)).value_or(json());
    }
    // The form names no ports, so the handler has to pick them. Tests that need another port parse
    // this text and set the field themselves.
    std::string add_form(const std::string& password = kPassword) {
        return json{{"kind", "other"}, {"email", kUser}, {"password", password}, {"imapHost", imap_.address()},
                    {"smtpHost", imap_.address()}}
            .dump();
    }

};

TEST_F(AccountCommands, AnAddThatPassesTheTestIsListedWithoutSecretsAndSurvivesARestart) {
    EXPECT_EQ(command("/app/accounts/add", add_form()), (json{{"ok", true}, {"id", "ext:1"}}));
    // The SMTP test authenticated and sent nothing.
    auto records = smtp_.records();
    // An assertion that ends the test here, since the next lines index the first record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].auth, (std::vector<std::string>{"PLAIN", kUser, kPassword}));
    EXPECT_TRUE(records[0].data.empty());

    // The whole answer is compared, so an extra field such as the password would fail the test,
    // not only a wrong value.
    json expected_list = {{"accounts", {{{"id", "ext:1"}, {"email", kUser}, {"name", kUser}, {"kind", "other"}}}},
                          {"blocked", false},
                          {"signIn", {{"google", false}, {"microsoft", microsoft_offered()}}}};
    EXPECT_EQ(command("/app/accounts/list", ""), expected_list);

    // Both the store and the state are let go before the folder is opened again, so that the
    // second list comes from disk and not from objects still in memory.
    store_.reset();
    state_.reset();
    auto reopened = store::open_offline_store(dir_.path(), std::nullopt);
    ASSERT_TRUE(reopened);
    store_ = *reopened;
    make_state(Policies{});
    // The reopened store needs its active user set again before accounts are listed or looked up.
    EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    EXPECT_EQ(command("/app/accounts/list", ""), expected_list);
    // The list never shows the password, so the store is asked directly whether it came back
    // intact.
    auto found = bridge::find_private_account(*store_, "ext:1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->password, kPassword);
    store_.reset();
    state_.reset();
    // Together with the lookup above, this shows that the password can be recovered but does not
    // stand in any file as plain bytes.
    for (const auto& file : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (!file.is_regular_file()) continue;
        EXPECT_EQ(read_file(file.path()).find(kPassword), std::string::npos) << file.path();
    }
}

// Every attempt takes a number, even one that fails the field check: wrong password 1, no TLS 2,
// closed port 3, empty form 4. The add that succeeds at the end is therefore ext:5.
TEST_F(AccountCommands, RefusedAndUnreachableAddsStoreNothingButUseTheirNumber) {
    EXPECT_EQ(command("/app/accounts/add", add_form("falsch")), (json{{"ok", false}, {"error", "login"}}));
    // A server that will not start TLS is no wrong password: no sign-in was tried.
    json plain = *parse_json(add_form());
    plain["smtpPort"] = SmtpPeer::kPlainPort;
    EXPECT_EQ(command("/app/accounts/add", plain.dump()), (json{{"ok", false}, {"error", "unreachable"}}));
    json nobody = {{"email", kUser}, {"imapHost", "127.0.0.1"}, {"imapPort", 9}, {"password", "x"}};
    EXPECT_EQ(command("/app/accounts/add", nobody.dump()), (json{{"ok", false}, {"error", "unreachable"}}));
    EXPECT_EQ(command("/app/accounts/add", "{}"), (json{{"ok", false}, {"error", "fields"}, {"field", "email"}}));
    EXPECT_EQ(command("/app/accounts/list", "")["accounts"], json::array());
    EXPECT_EQ(command("/app/accounts/add", add_form()), (json{{"ok", true}, {"id", "ext:5"}}));
}

TEST_F(AccountCommands, AnAccountThatCannotBeStoredIsNoSuccess) {
    // Afterwards no user is active. The form is the one that succeeds in the first test, so the
    // error can only come from storing.
    EXPECT_TRUE(store::activate_store_account(*store_, ""));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(command("/app/accounts/add", add_form()), (json{{"ok", false}, {"error", "store"}}));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("not stored: no user is signed in"), std::string::npos) << log;
    EXPECT_EQ(command("/app/accounts/list", "")["accounts"], json::array());
}

// The answer names the outcome the interface shows; the log tells a certificate nobody trusts from a port
// that is closed.
TEST_F(AccountCommands, AnUnreachableServersCauseGoesToTheLog) {
    // The certificate is self-signed but names the very address the client connects to, so only
    // the missing trust can make the connection fail. The folder is declared before the server
    // process and so outlives it.
    TempDir certs;
    auto key = (certs.path() / "fremd.key").string(), cert = (certs.path() / "fremd.pem").string();
    ASSERT_EQ(run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                           key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})
                  .exit_code,
              0);
    // TLS from the first byte is what port 993 gets; the test's own network namespace lets it listen there.
    const int untrusted_port = 993;
    ChildProcess untrusted({"openssl", "s_server", "-accept", "127.0.0.1:993", "-cert", cert, "-key", key, "-www"});
    // openssl prints this word once it is listening; waiting for it keeps the add from running too
    // early.
    if (!untrusted.read_until("ACCEPT")) GTEST_SKIP() << "port 993 cannot be listened on here";
    struct Case {
        int port;
        const char* cause;
    };
    // Output is captured anew for each case, so one case's log cannot satisfy the other's checks.
    for (const Case& c : {Case{untrusted_port, "certificate"}, Case{9, "not reached"}}) {
        json form = {{"email", kUser}, {"imapHost", "127.0.0.1"}, {"imapPort", c.port}, {"password", "x"}};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(command("/app/accounts/add", form.dump()), (json{{"ok", false}, {"error", "unreachable"}})) << c.port;
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("IMAP server 127.0.0.1:" + std::to_string(c.port) + " not reached"), std::string::npos) << log;
        EXPECT_NE(log.find(c.cause), std::string::npos) << log;
    }
}

TEST_F(AccountCommands, TwoAddsAtOnceGetTwoIds) {
    auto add = [this] { return block_on(rt_, handle_app_command(state_, "POST", "/app/accounts/add", to_bytes(add_form()))); };
    // Without the async policy the library may defer both calls until get(), and they would run
    // one after the other.
    auto first = std::async(std::launch::async, add);
    auto second = std::async(std::launch::async, add);
    // Which add gets which number is open, so the ids go into a set. A number given twice would
    // leave one element and fail the comparison.
    std::set<std::string> ids{*json_string(*parse_json(body_of(first.get())), "id"),
                              *json_string(*parse_json(body_of(second.get())), "id")};
    EXPECT_EQ(ids, (std::set<std::string>{"ext:1", "ext:2"}));
    EXPECT_EQ(command("/app/accounts/list", "")["accounts"].size(), 2u);
}

TEST_F(AccountCommands, RemoveDeletesTheAccountAndWhileBlockedOnlyAddIsRefused) {
    ASSERT_EQ(command("/app/accounts/add", add_form())["id"], "ext:1");
    Policies blocked;
    blocked.block_private_accounts = true;
    // Only the state is rebuilt with the new policy; the store keeps the account added above.
    make_state(blocked);
    EXPECT_EQ(command("/app/accounts/add", add_form()), (json{{"ok", false}, {"error", "blocked"}}));
    EXPECT_EQ(command("/app/accounts/list", "")["blocked"], true);
    // Removing an unknown id, or giving none, also answers ok. The count of 1 below shows that
    // neither touched the existing account.
    EXPECT_EQ(command("/app/accounts/remove", R"({"id":"ext:9"})"), (json{{"ok", true}}));
    EXPECT_EQ(command("/app/accounts/remove", "{}"), (json{{"ok", true}}));
    EXPECT_EQ(command("/app/accounts/list", "")["accounts"].size(), 1u);
    EXPECT_EQ(command("/app/accounts/remove", R"({"id":"ext:1"})"), (json{{"ok", true}}));
    EXPECT_EQ(command("/app/accounts/list", "")["accounts"], json::array());
}

}  // namespace
}  // namespace vn::test
