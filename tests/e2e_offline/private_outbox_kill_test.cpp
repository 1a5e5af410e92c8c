// The real program over its pipe replays a private account's queued mail against dovecot and aiosmtpd
// and is killed (SIGKILL) at points of the SMTP dialogue that the peer holds; after the restart the
// replay finishes what is left, and aiosmtpd never receives a mail twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "bridge/private_mailboxes.h"
#include "bridge/replay_journal.h"
#include "e2e_offline/served_home.h"
#include "peers/dovecot.h"
#include "peers/smtp_peer.h"

namespace vn::test {
namespace {

constexpr const char* kUser = "k@example.test";
constexpr const char* kPassword = "abbruch-31";

struct KillPoint {
    const char* name;
    const char* hold;     // where aiosmtpd stops the dialogue until the program is killed
    int mails;            // how many mails the batch sends
    bool finished;        // the restart finishes the row (sent and moved) rather than reporting it
};

void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.name; }

class PrivateOutboxKill : public ::testing::TestWithParam<KillPoint> {};

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Drafts created and sent one per recipient, each moved into Sent once it went out.
json sending_batch(int mails) {
    const std::string drafts = bridge::short_hash_id('b', "Drafts");
    const std::string sent = bridge::short_hash_id('b', "Sent");
    json create = json::object(), submit = json::object(), moves = json::object();
    for (int i = 1; i <= mails; ++i) {
        const std::string n = std::to_string(i);
        create["d" + n] = json{{"from", {{{"email", kUser}}}},
                               {"to", {{{"email", "an" + n + "@example.test"}}}},
                               {"subject", "Mail " + n},
                               {"mailboxIds", {{drafts, true}}},
                               {"keywords", {{"$draft", true}}},
                               {"textBody", {{{"partId", "t"}}}},
                               {"bodyValues", {{"t", {{"value", "Text " + n}}}}}};
        submit["s" + n] = json{{"emailId", "#d" + n}};
        moves["#s" + n] = json{{"mailboxIds/" + drafts, nullptr}, {"mailboxIds/" + sent, true}, {"keywords/$draft", nullptr}};
    }
    return json{{"accountId", "ext:1"},
                {"calls", json::array({json::array({"Email/set", {{"accountId", "ext:1"}, {"create", create}}, "0"}),
                                       json::array({"EmailSubmission/set",
                                                    {{"accountId", "ext:1"}, {"create", submit}, {"onSuccessUpdateEmail", moves}},
                                                    "1"})})}};
}

TEST_P(PrivateOutboxKill, TheRestartFinishesTheRowAndNoMailGoesOutTwice) {
    const KillPoint& point = GetParam();
    ServedHome served;
    ASSERT_TRUE(served.ok()) << served.error();
    auto& home = served.home;
    SmtpPeer smtp(kUser, kPassword, point.hold);
    ASSERT_TRUE(smtp.ok()) << smtp.error();
    std::optional<Dovecot> imap;
    imap.emplace(std::vector<std::pair<std::string, std::string>>{{kUser, kPassword}});
    ASSERT_TRUE(imap->ok()) << imap->error();
    // The program trusts the fake server's CA and the peers' CA.
    home.trust_file = (home.root / "trust.pem").string();
    {
        std::ofstream out(home.trust_file);
        out << read_text(served.server.ca_file()) << read_text(TestCa::trusted().cert());
    }

    {
        PipeProgram program(home);
        ASSERT_TRUE(program.ready());
        ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
        json form{{"kind", "other"}, {"email", kUser}, {"password", kPassword}, {"imapHost", imap->address()},
                  {"smtpHost", imap->address()}};
        ASSERT_EQ(program.request("POST", "/app/accounts/add", page_headers(), form.dump()).body, R"({"id":"ext:1","ok":true})");
        // The account's IMAP server is away while the mail is written: the batch is queued.
        imap.reset();
        auto queued = program.request("POST", "/api/jmap", page_headers(), sending_batch(point.mails).dump());
        ASSERT_EQ(queued.status, 200) << queued.body;
        ASSERT_EQ(home.sql("select count(*) from outbox where error is null;"), "1\n");

        imap.emplace(std::vector<std::pair<std::string, std::string>>{{kUser, kPassword}});
        ASSERT_TRUE(imap->ok()) << imap->error();
        ASSERT_GT(program.send_request("POST", "/app/outbox/flush", page_headers(), "{}"), 0);
        ASSERT_TRUE(smtp.wait_held());
        program.child().kill_now();
    }
    smtp.release();

    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    ASSERT_EQ(program.request("GET", "/api/app/bootstrap", page_headers()).status, 200);
    EXPECT_EQ(program.request("POST", "/app/outbox/flush", page_headers(), "{}").body,
              point.finished ? R"({"sent":1})" : R"({"sent":0})");
    EXPECT_EQ(program.request("POST", "/app/outbox/flush", page_headers(), "{}").body, R"({"sent":0})");

    // Each recipient got its mail exactly once.
    auto received = [&] {
        std::map<std::string, int> count;
        for (const auto& r : smtp.records())
            for (const auto& to : r.rcpt_tos) ++count[to];
        return count;
    };
    ASSERT_EQ(received().size(), std::size_t(point.mails));
    for (const auto& [to, n] : received()) EXPECT_EQ(n, 1) << to;

    auto fetch = [&](const char* folder) {
        return imap->doveadm({"-f", "flow", "fetch", "-u", kUser, "uid", "mailbox", folder}).out;
    };
    auto status = parse_json(program.request("POST", "/app/status", page_headers(), "{}").body);
    ASSERT_TRUE(status);
    if (point.finished) {
        EXPECT_EQ((*status)["outbox"], json::array());
        EXPECT_EQ(fetch("Drafts"), "");
        const std::string in_sent = fetch("Sent");
        EXPECT_EQ(std::count(in_sent.begin(), in_sent.end(), '\n'), point.mails) << in_sent;
    } else {
        // Whether the mail went out cannot be known: it is reported, not sent again, and stays a draft.
        ASSERT_EQ((*status)["outbox"].size(), 1u);
        EXPECT_EQ((*status)["outbox"][0]["error"], bridge::kSendingUnsure);
        EXPECT_EQ(fetch("Sent"), "");
        EXPECT_NE(fetch("Drafts"), "");
        auto id = (*status)["outbox"][0]["id"].get<std::int64_t>();
        EXPECT_EQ(program.request("POST", "/app/outbox/retry", page_headers(), R"({"id":)" + std::to_string(id) + "}").body,
                  R"({"sent":0})");
        EXPECT_EQ(received(), (std::map<std::string, int>{{"an1@example.test", 1}}));
    }
    EXPECT_EQ(program.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, PrivateOutboxKill,
    ::testing::Values(
        // Killed before the mail's envelope: nothing went out, the restart sends it.
        KillPoint{"BeforeTheMail", "mail:1", 1, true},
        // The server took the message but its answer never came: maybe sent, so never again.
        KillPoint{"ServerTookTheMessage", "data:1", 1, false},
        // The first of two mails was answered and recorded, the second not begun: only the second goes.
        KillPoint{"BetweenTwoMails", "mail:2", 2, true}),
    [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vn::test
