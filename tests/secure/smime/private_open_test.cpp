// "/app/smime/open" of a message kept in a private account on a real dovecot.
#include <gtest/gtest.h>

#include "bridge/private/private_peers.h"
#include "smime_fixtures.h"

namespace vn::test {
namespace {

// Saves a message signed by bob into INBOX on dovecot, opens it by its blob id through the app
// command, and expects a valid signature and the decoded text.
class PrivateOpen : public PrivatePeersTest {
protected:
    PrivateOpen() : PrivatePeersTest("open@example.test", "open-4711") {}
};

TEST_F(PrivateOpen, SignedMessageOfAPrivateAccount) {
    use_fixture_chain_engine();
    add_account();
    if (HasFatalFailure()) return;
    save("INBOX", to_string(smime_fixture("signed_bob.eml")));
    // The id names message 1 of INBOX, so the save above has to come first.
    json body{{"accountId", "ext:1"}, {"blobId", email_id("INBOX", 1)}, {"from", "bob@example.org"}};
    auto answer = block_on(rt_, handle_app_command(state_, "POST", "/app/smime/open", to_bytes(body.dump())));
    auto r = parse_json(body_of(answer)).value_or(json());
    EXPECT_EQ(r["signatureValid"], true) << body_of(answer);
    EXPECT_EQ(r["text"], "Hallo & <Welt>\r\n");
}

}  // namespace
}  // namespace vn::test
