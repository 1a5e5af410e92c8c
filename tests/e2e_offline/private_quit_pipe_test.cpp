// Quitting the real program while private-account requests wait: one on an IMAP server that never
// answers, one for the same account's lock. Both are answered before the exit line, and the program ends
// clean (under the sanitizers: no use of a loop or session already gone).
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "e2e_offline/served_home.h"
#include "peers/script_server.h"
#include "peers/smtp_peer.h"
#include "peers/test_ca.h"

namespace vn::test {
namespace {

constexpr const char* kUser = "privat@example.test";
constexpr const char* kPassword = "warten-4711";

HeaderList page_headers() { return {{"X-Varnelo-App", "1"}, {"Content-Type", "application/json"}}; }

TEST(PrivateQuitPipe, RequestsWaitingOnIMAPOrForTheirAccountAreAnsweredAtQuit) {
    ServedHome served;
    ASSERT_TRUE(served.ok()) << served.error();
    auto& home = served.home;
    SmtpPeer smtp(kUser, kPassword);
    ASSERT_TRUE(smtp.ok()) << smtp.error();
    // The program trusts the fake server's CA and the peers' one.
    {
        std::ofstream trust(home.root / "trust.pem");
        trust << read_file(served.server.ca_file()) << read_file(TestCa::trusted().cert());
    }
    home.trust_file = (home.root / "trust.pem").string();

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
    // The account's sign-in check (greeting, STARTTLS, LOGIN, LOGOUT); afterwards the server takes
    // connections and never says a word.
    ScriptServer imap({Step::send("* OK bereit\r\n"), Step::read(), Step::reply("OK weiter"), Step::tls(), Step::read(),
                       Step::reply("OK angemeldet"), Step::read(), Step::send("* BYE\r\n"), Step::reply("OK"),
                       Step::close()});
    json form{{"kind", "other"},       {"email", kUser},      {"password", kPassword},
              {"imapHost", "127.0.0.1"}, {"imapPort", imap.port()}, {"smtpHost", smtp.address()},
              {"smtpPort", 587}};
    auto added = program.request("POST", "/app/accounts/add", page_headers(), form.dump());
    ASSERT_EQ(added.body, R"({"id":"ext:1","ok":true})");
    imap.finish();

    const std::string batch = R"({"accountId":"ext:1","calls":[["Mailbox/get",{},"m"]]})";
    int waiting = program.send_request("POST", "/api/jmap", page_headers(), batch);
    int queued = program.send_request("POST", "/api/jmap", page_headers(), batch);
    ASSERT_GT(queued, 0);
    // The first request waits for the server's greeting; the second was taken before it.
    ASSERT_TRUE(imap.connection_waits(std::chrono::seconds(20)));

    ASSERT_TRUE(program.child().write_line(R"({"op":"quit"})"));
    std::vector<std::string> lines;
    auto exit_line = program.child().read_until("{\"op\":\"exit\"", &lines);
    ASSERT_TRUE(exit_line);
    EXPECT_EQ(*exit_line, R"({"op":"exit","code":0})");
    std::set<int> answered;
    for (const auto& line : lines)
        if (auto parsed = parse_json(line); parsed && (*parsed)["op"] == "response") answered.insert((*parsed)["id"].get<int>());
    EXPECT_TRUE(answered.contains(waiting));
    EXPECT_TRUE(answered.contains(queued));
    EXPECT_EQ(program.child().wait(), 0);
}

}  // namespace
}  // namespace vn::test
