// The IMAP client's time and memory bounds against plain TCP peers that misbehave on purpose: a slow
// reader, a server that drips its answer, one that answers late, one that sends what was never asked.
// The limits run on the test's clock: a slow peer moves it at its own pace, a silent one is passed by
// moving it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bridge/imap/client.h"
#include "bridge/imap_session.h"
#include "peers/bridge_support.h"
#include "peers/script_server.h"
#include "store/offline_store.h"

namespace vn::bridge {
namespace {

using namespace std::chrono_literals;
using test::Step;

// A plain TCP peer on 127.0.0.1: `serve` runs on its own thread for the one connection it accepts.
class RawPeer {
public:
    explicit RawPeer(std::function<void(int)> serve) {
        listener_ = test::listen_on_loopback(1, port_);
        thread_ = std::thread([this, serve = std::move(serve)] {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            serve(fd);
            ::close(fd);
        });
    }
    ~RawPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

bool send_text(int fd, std::string_view text) {
    while (!text.empty()) {
        auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

asio::awaitable<std::unique_ptr<imap::Client>> open_plain(std::uint16_t port, imap::Timing timing, imap::Limits limits,
                                                          std::shared_ptr<platform::TestSteadyClock> clock) {
    NetOptions options;
    options.clock = std::move(clock);
    auto stream = co_await connect_with_timeout("127.0.0.1", port, TransportSecurity::starttls, options);
    if (!stream) co_return nullptr;
    co_return std::make_unique<imap::Client>(std::move(*stream), timing, limits);
}

std::unique_ptr<imap::Client> connect_client(std::uint16_t port, imap::Timing timing,
                                             std::shared_ptr<platform::TestSteadyClock> clock, imap::Limits limits = {}) {
    return test::drive(open_plain(port, timing, limits, std::move(clock)));
}

// A draft of 2 MiB to a server that takes it in at 128 KiB/s (16 s on the clock) needs far more than the
// command's base limit of 2 s: the limit grows with the bytes sent. (20 MiB at that rate, 160 s against
// the default 120 s, is the same case ten times longer.)
TEST(ImapCommandLimits, LargeAppendOnASlowLinkSucceeds) {
    constexpr std::size_t kSize = 2u << 20;
    constexpr double kRate = 128 * 1024;
    auto clock = std::make_shared<platform::TestSteadyClock>();
    std::size_t received = 0;
    RawPeer peer([&](int fd) {
        auto line = read_line(fd);
        if (!line.ends_with("{" + std::to_string(kSize) + "}\r\n") || !send_text(fd, "+ go ahead\r\n")) return;
        std::chrono::nanoseconds paced{0};
        char chunk[16384];
        while (received < kSize + 2) {
            auto n = ::recv(fd, chunk, std::min(sizeof chunk, kSize + 2 - received), 0);
            if (n <= 0) return;
            received += std::size_t(n);
            // The link's pace on the client's clock: the bytes so far have taken their time at kRate.
            const auto due = std::chrono::nanoseconds(static_cast<std::int64_t>(double(received) / kRate * 1e9));
            clock->advance(due - paced);
            paced = due;
        }
        send_text(fd, "a1 OK [APPENDUID 7 9] stored\r\n");
    });
    auto client = connect_client(peer.port(), imap::Timing{2s, 2s, 65536}, clock);
    ASSERT_TRUE(client);
    std::string message(kSize, 'x');
    auto done = test::drive(client->append("\"Drafts\" (\\Draft)", message));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(received, kSize + 2);
    auto uid = imap::append_uid(done->done);
    ASSERT_TRUE(uid);
    EXPECT_EQ(uid->uid, 9u);
}

// A server that never stays silent long enough for the idle limit still meets the command's total one.
TEST(ImapCommandLimits, AnAnswerDrippingWithoutEndMeetsTheTotalLimit) {
    auto clock = std::make_shared<platform::TestSteadyClock>();
    RawPeer peer([&](int fd) {
        read_line(fd);
        if (!send_text(fd, "* 1 FETCH (UID 1 X (")) return;
        // A drop every 50 ms of the clock, far within the idle limit, for 25 s in all.
        for (int i = 0; i < 500 && send_text(fd, "{1}\r\nx "); ++i) clock->advance(50ms);
        read_line(fd);  // open until the client goes: its answer is never complete, never closed
    });
    auto client = connect_client(peer.port(), imap::Timing{1s, 1500ms, 65536}, clock);
    ASSERT_TRUE(client);
    auto done = test::drive(client->run("UID FETCH 1 (X)"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "io: Zeitueberschreitung");
    EXPECT_TRUE(client->broken());
}

// Sixty answers of 512 KiB for UIDs never asked are dropped as they come; kept answers are bounded for
// the command as a whole.
TEST(ImapCommandLimits, AnswersForOtherUidsAreDroppedAndKeptOnesBounded) {
    auto flood = [](int fd) {
        read_line(fd);
        std::string big(512u << 10, 'u');
        for (int i = 0; i < 60; ++i)
            if (!send_text(fd, "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(100 + i) + " BODY[] {" +
                                   std::to_string(big.size()) + "}\r\n" + big + ")\r\n"))
                return false;
        return send_text(fd, "* 70 FETCH (FLAGS (\\Seen))\r\n* 9 FETCH (UID 5 BODY[] {10}\r\n0123456789)\r\n* 3 EXISTS\r\n");
    };
    RawPeer peer([&](int fd) {
        if (!flood(fd) || !send_text(fd, "a1 OK done\r\n")) return;
        if (flood(fd)) send_text(fd, "a2 OK done\r\n");
    });
    imap::Limits limits;
    limits.kept = 4u << 20;
    auto client = connect_client(peer.port(), imap::Timing{30s, 60s, 65536}, std::make_shared<platform::TestSteadyClock>(),
                                 limits);
    ASSERT_TRUE(client);
    auto asked = test::drive(client->run("UID FETCH 5 (UID BODY.PEEK[])", 10, imap::fetches_of({5})));
    ASSERT_TRUE(asked) << asked.error().text;
    ASSERT_EQ(asked->untagged.size(), 2u);  // the asked answer and EXISTS
    EXPECT_EQ(imap::fetch_uid(asked->untagged[0]), 5u);
    EXPECT_EQ(asked->untagged[1].keyword, "EXISTS");

    auto everything = test::drive(client->run("UID FETCH 5 (UID BODY.PEEK[])"));
    ASSERT_FALSE(everything);
    EXPECT_EQ(everything.error().text, "parse: answer too large");
    EXPECT_TRUE(client->broken());
}

// Answers taken as they arrive come in the server's order and stay out of the result; the bound on
// what a command keeps counts them as if they were kept.
TEST(ImapCommandLimits, TakenAnswersComeInOrderAndCountAgainstTheBound) {
    auto answers = [](int fd, int count, const std::string& tag) {
        read_line(fd);
        std::string big(512u << 10, 't');
        for (int i = 0; i < count; ++i)
            if (!send_text(fd, "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(100 + i) + " BODY[] {" +
                                   std::to_string(big.size()) + "}\r\n" + big + ")\r\n"))
                return;
        send_text(fd, "* 77 FETCH (UID 999 FLAGS (\\Seen))\r\n* 3 EXISTS\r\n" + tag + " OK done\r\n");
    };
    RawPeer peer([&](int fd) {
        answers(fd, 6, "a1");
        answers(fd, 10, "a2");
    });
    imap::Limits limits;
    limits.kept = 4u << 20;
    auto client = connect_client(peer.port(), imap::Timing{30s, 60s, 65536}, std::make_shared<platform::TestSteadyClock>(),
                                 limits);
    ASSERT_TRUE(client);
    std::vector<std::uint32_t> uids;
    std::vector<std::string> keywords;
    auto take = [&](imap::Response&& r) {
        keywords.push_back(r.keyword);
        if (auto uid = imap::fetch_uid(r)) uids.push_back(*uid);
        if (r.keyword == "FETCH") {
            EXPECT_EQ(r.data[0].items.back().text.size(), 512u << 10);
        }
    };
    std::vector<std::uint32_t> asked{100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
    auto small = test::drive(client->run("UID FETCH 100:109 (UID BODY.PEEK[])", 0, imap::fetches_of(asked), take));
    ASSERT_TRUE(small) << small.error().text;
    EXPECT_TRUE(small->untagged.empty());
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105}));  // UID 999 was never asked
    EXPECT_EQ(keywords.back(), "EXISTS");

    uids.clear();
    auto large = test::drive(client->run("UID FETCH 100:109 (UID BODY.PEEK[])", 0, imap::fetches_of(asked), take));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text, "parse: answer too large");
    EXPECT_EQ(uids, (std::vector<std::uint32_t>{100, 101, 102, 103, 104, 105, 106}));  // the eighth passes the bound
    EXPECT_TRUE(client->broken());
}

// A command that timed out leaves the rest of its answer on the way: its session takes no further
// command, and the account's next command runs on a new session at once.
TEST(ImapCommandLimits, ATimedOutCommandDropsItsSession) {
    test::TestCa::trusted();
    const char* greeting = "* OK ready\r\n";
    test::ScriptServer late(
        {Step::send(greeting), Step::read(), Step::reply("OK in"), Step::read(), Step::mark(), Step::stall()}, true);
    test::ScriptServer fresh({Step::send(greeting), Step::read(), Step::reply("OK in"), Step::read(),
                              Step::send("* OK [UIDVALIDITY 42] ok\r\n"), Step::reply("OK selected"), Step::stall()},
                             true);
    test::TempDir dir;
    auto store = store::open_offline_store(dir.path(), std::nullopt);
    ASSERT_TRUE(store);
    PrivateAccountEntry entry{test::imap_account("127.0.0.1", late.port(), TransportSecurity::tls, "u@example.test", "pw"),
                              nullptr};
    auto clock = std::make_shared<platform::TestSteadyClock>();
    entry.net = test::clocked_limits(clock);
    auto timed_out = test::drive_past(select_private_folder(**store, entry, "INBOX"), *clock, entry.net.answer,
                                      [&] { late.reached_mark(30s); });
    ASSERT_FALSE(timed_out);
    ASSERT_TRUE(entry.session);
    EXPECT_TRUE(entry.session->broken());
    auto refused = test::drive(entry.session->noop());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "io: connection no longer usable");

    entry.account.imap_port = fresh.port();
    entry.net.answer = 5s;
    auto selected = test::drive(select_private_folder(**store, entry, "INBOX"));
    ASSERT_TRUE(selected);
    EXPECT_EQ(*selected, 42u);
    entry.session.reset();
    EXPECT_EQ(late.finish().size(), 2u);
    auto lines = fresh.finish();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "a2 SELECT \"INBOX\"");
}

}  // namespace
}  // namespace vn::bridge
