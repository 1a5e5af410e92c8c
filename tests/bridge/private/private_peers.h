// A local API over a real dovecot and SMTP peer that know one user, with a server account active, for
// the private-account tests.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/commands.h"
#include "bridge/private_mailboxes.h"
#include "peers/bridge_support.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"
#include "store/accounts.h"

namespace vn::test {

class PrivatePeersTest : public ApiTest {
protected:
    PrivatePeersTest(std::string user, std::string password)
        : user_(user), password_(password), imap_({{user, password}}), smtp_(user, password) {}

    void SetUp() override {
        ApiTest::SetUp();
        TestCa::trusted();
        ASSERT_TRUE(imap_.ok()) << imap_.error();
        ASSERT_TRUE(smtp_.ok()) << smtp_.error();
        EXPECT_TRUE(store::activate_store_account(*store_, "k1"));
    }
    // The account of the peers' user through "/app/accounts/add"; the first in a fresh store is ext:1.
    void add_account() {
        json form{{"kind", "other"}, {"email", user_}, {"password", password_}, {"imapHost", imap_.address()},
                  {"smtpHost", imap_.address()}};
        auto added = block_on(rt_, handle_app_command(state_, "POST", "/app/accounts/add", to_bytes(form.dump())));
        ASSERT_EQ(body_of(added), R"({"id":"ext:1","ok":true})");
    }
    // One request through the local API, with the real private-account road.
    ApiResponse local(std::string method, std::string path_and_query, std::string body = {}, HeaderPairs headers = {}) {
        LocalRoads real = roads();
        real.private_account = default_local_roads().private_account;
        return request_on(std::move(real), std::move(method), std::move(path_and_query), std::move(body), std::move(headers));
    }
    // The method responses of one JMAP batch for ext:1 through the local API.
    json jmap_batch(const json& calls) {
        auto answer = local("POST", "/api/jmap", json{{"accountId", "ext:1"}, {"calls", calls}}.dump());
        EXPECT_EQ(answer.status, 200) << body_of(answer);
        return parse_json(body_of(answer)).value_or(json())["methodResponses"];
    }
    void save(const std::string& folder, const std::string& message) {
        auto saved = imap_.doveadm({"save", "-u", user_, "-m", folder}, message);
        ASSERT_EQ(saved.exit_code, 0) << saved.out;
    }
    std::string email_id(const std::string& folder, unsigned uid) {
        return bridge::private_email_id(folder, std::uint32_t(imap_.uidvalidity(user_, folder)), uid);
    }

    const std::string user_;
    const std::string password_;
    Dovecot imap_;
    SmtpPeer smtp_;
};

}  // namespace vn::test
