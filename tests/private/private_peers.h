// A local API over a real dovecot and SMTP peer that know one user, with a server account active, for
// the private-account tests.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/commands.h"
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
        store::activate_store_account(*store_, "k1");
    }
    // The account of the peers' user through "/app/accounts/add"; the first in a fresh store is ext:1.
    void add_account() {
        json form{{"kind", "other"}, {"email", user_}, {"password", password_}, {"imapHost", imap_.address()},
                  {"smtpHost", imap_.address()}};
        auto added = block_on(rt_, handle_app_command(state_, "POST", "/app/accounts/add", to_bytes(form.dump())));
        ASSERT_EQ(body_of(added), R"({"id":"ext:1","ok":true})");
    }

    const std::string user_;
    const std::string password_;
    Dovecot imap_;
    SmtpPeer smtp_;
};

}  // namespace vn::test
