// The push stream against the fake server: records become "changed" events, the waits between
// attempts follow clean ends and failures (the wait is injected: no time passes), and a session change
// ends the stream.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/events.h"
#include "api/push_stream.h"
#include "api/recording_hooks.h"
#include "common/runtime.h"
#include "gate/device_key.h"
#include "gate/sessions.h"
#include "fakes/gateway_fixture.h"
#include "state/state.h"

namespace vn {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;

// Every case starts with an empty reader and adds up what feed returns for each chunk, so a record
// split over several chunks has to be counted once, at the chunk that completes it.
TEST(PushRecordsTest, OnlyCompleteStatRecordsCount) {
    struct Case {
        // The pieces as the network might deliver them. In the fifth case the record arrives as
        // "event: st", "at\ndata: x\n" and "\n", and the notice comes from the third piece,
        // because the blank line is complete only there.
        std::vector<std::string> chunks;
        std::size_t notices;
    };
    // The table pins how literal the match is. A missing space after the colon does not count, a
    // longer name that begins with "stat" does, and CRLF line ends close no record. In the last
    // case two records are closed and the third still waits for its blank line, hence 2.
    const Case cases[] = {
        {{"event: stat\ndata: {}\n\n"}, 1},
        {{"event:stat\n\n", "event: other\n\n", "data: event: sta\n\n"}, 0},
        {{"event: statistics\n\n"}, 1},
        {{"event: stat\nevent: stat\n\n"}, 1},  // one record, one event
        {{"event: st", "at\ndata: x\n", "\n"}, 1},
        {{"event: stat\r\n\r\nevent: stat\r\n\r\n"}, 0},
        {{"event: stat\n\nevent: stat\n\nevent: stat"}, 2},
    };
    // A new reader for each case, since an unfinished record stays buffered and would run into the
    // next case's first chunk.
    for (const Case& c : cases) {
        PushRecords records;
        std::size_t notices = 0;
        for (const auto& chunk : c.chunks) notices += records.feed(as_bytes(chunk));
        EXPECT_EQ(notices, c.notices) << testing::PrintToString(c.chunks);
    }
}

// Four quarters without a blank line fill the buffer up to its cap, which is still allowed; the
// single byte after them is one too many. This works to the byte because the cap divides by four;
// with a remainder the "y" would still fit.
TEST(PushRecordsTest, AStreamThatNeverEndsARecordOverflows) {
    PushRecords records;
    std::string piece(PushRecords::kMaxBuffered / 4, 'x');
    for (int i = 0; i < 4; ++i) records.feed(as_bytes(piece));
    EXPECT_FALSE(records.overflowed());
    records.feed(as_bytes(std::string("y")));
    EXPECT_TRUE(records.overflowed());
}

// One compose event, kMaxPendingEvents - 1 changed events and one message make one event more than
// the cap. The oldest event of all is the compose, yet the changed event with n = 1 goes, so the
// second place then holds n = 2.
TEST(PendingEventsTest, PastTheCapTheOldestChangedEventsGoFirst) {
    State state(Policies{}, nullptr);
    push_app_event(state, json{{"kind", "compose"}, {"n", 0}});
    for (std::size_t i = 1; i < kMaxPendingEvents; ++i) push_app_event(state, json{{"kind", "changed"}, {"n", i}});
    push_app_event(state, json{{"kind", "message"}, {"n", 1000}});
    auto events = take_app_events(state);
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(events.size(), kMaxPendingEvents);
    EXPECT_EQ(events.front()["kind"], "compose");
    EXPECT_EQ(events[1]["n"], 2) << "the oldest changed event went";
    EXPECT_EQ(events.back()["kind"], "message");
}

// Runs the real stream task against the fake server with the wait between attempts replaced. The
// tests set `at_wait` and `max_waits`, call run() once and then compare the recorded waits with
// the requests the server saw.
struct PushStreamTest : ::testing::Test {
    gate::GatewayFixture fx;
    test::FakeVarneloServer server;
    std::shared_ptr<State> state;
    std::shared_ptr<test::RecordingHooks> hooks = std::make_shared<test::RecordingHooks>();
    Runtime rt{2, 2};
    std::vector<std::chrono::seconds> waits;
    // Runs at each wait, with the number of waits so far; the task ends after `max_waits`.
    std::function<void(std::size_t)> at_wait;
    // The stream waits before each attempt, the first one included, so with a session present from
    // the start n waits leave room for n - 1 attempts. The last wait is still recorded but answers
    // false, which ends the task.
    std::size_t max_waits = 3;

    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        gate::trust_fake_servers(server);
        state = std::make_shared<State>(Policies{}, fx.open_store());
        state->gate = fx.make_gate(server.url() + "/");
        install_desktop_hooks(*state, hooks);
    }

    // Blocks until the stream task has ended, so the tests read `waits` and the server's records
    // only when nothing adds to them any more.
    void run() {
        PushStreamOptions options;
        options.wait = [this](std::chrono::seconds delay) -> asio::awaitable<bool> {
            waits.push_back(delay);
            // Called after the delay is recorded and before the stream goes on, so what the hook
            // changes is in place for the attempt that follows this very wait.
            if (at_wait) at_wait(waits.size());
            co_return waits.size() < max_waits;
        };
        block_on(rt, run_push_stream(state, std::move(options)));
    }
    // Takes the events out of the queue while counting, so a second call in the same test would
    // start from zero.
    std::size_t changed_events() {
        std::size_t n = 0;
        for (const auto& e : take_app_events(*state)) n += e["kind"] == "changed";
        return n;
    }
};

// The first wait is followed by no request, as there is no session. The cookie appears in the
// second, the attempt after it reads the whole stream, and the clean end leads to the third wait,
// again of 5 s.
TEST_F(PushStreamTest, WaitsForASessionThenTurnsStatRecordsIntoChangedEvents) {
    FakeReply stream(200);
    stream.content_type = "text/event-stream";
    // The first two pieces make one stat record, the third is another kind of event and the fourth
    // is a stat record again, which gives the two changed events expected below.
    stream.chunks = {{0ms, "event: st"}, {0ms, "at\ndata: {}\n\n"}, {0ms, "event: other\n\n"}, {0ms, "event: stat\n\n"}};
    server.reply("GET", "/api/push", stream);
    at_wait = [&](std::size_t n) {
        if (n == 2) state->gate->cookies.lock()->emplace("sid", "a");
    };
    run();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 5s, 5s})) << "a clean end waits 5 s again";
    auto seen = server.requests_to("/api/push");
    ASSERT_EQ(seen.size(), 1u) << "no request before a session exists";
    EXPECT_EQ(seen[0].header("Cookie"), "sid=a");
    EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
    EXPECT_FALSE(seen[0].header("DPoP"));
    EXPECT_EQ(changed_events(), 2u);
}

TEST_F(PushStreamTest, ABoundDeviceSignsTheStreamRequest) {
    state->gate->cookies.lock()->emplace("sid", "a");
    gate::set_device_key(*state->gate, gate::generate_device_key());
    server.reply("GET", "/api/push", FakeReply(200, "event: stat\n\n"));
    // One wait before the attempt and one after it, hence exactly one request to look at.
    max_waits = 2;
    run();
    auto seen = server.requests_to("/api/push");
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].dpop);
    EXPECT_TRUE(seen[0].dpop->valid) << seen[0].dpop->error;
    EXPECT_EQ(seen[0].dpop->htm, "GET");
    EXPECT_EQ(seen[0].dpop->htu, server.url() + "/api/push");
    EXPECT_EQ(changed_events(), 1u);
}

// The back-off is set on the gate's own steady clock, which the fixture moves by hand. Advancing
// by exactly kBackoff brings the clock to the deadline itself, and that already counts as over.
TEST_F(PushStreamTest, AServerHeldBackIsNotTried) {
    state->gate->cookies.lock()->emplace("sid", "a");
    *state->gate->unreachable_until.lock() = state->gate->env.steady->now() + gate::kBackoff;
    at_wait = [&](std::size_t n) {
        if (n == 2) fx.advance(gate::kBackoff);
    };
    server.reply("GET", "/api/push", FakeReply(200, ""));
    run();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 5s, 5s}));
    EXPECT_EQ(server.requests_to("/api/push").size(), 1u) << "tried once the back-off ended";
}

// A refused session, a record that outgrows the buffer and server errors all count as failures.
// The wait doubles from 5 to 10 and 20 s, and the next step, 40, is cut to 30.
TEST_F(PushStreamTest, FailuresLengthenTheWaitUpTo30Seconds) {
    state->gate->cookies.lock()->emplace("sid", "a");
    int calls = 0;
    server.route("GET", "/api/push", [&](const test::RecordedRequest&) {
        ++calls;
        if (calls == 1) return FakeReply(401, "{}");
        if (calls == 2) {
            // A record that never ends: more than the buffer holds.
            FakeReply flood(200);
            // Ten bytes over the cap with no blank line. The status is 200, so this attempt fails
            // by the overflow alone.
            flood.chunks = {{0ms, std::string(PushRecords::kMaxBuffered + 10, 'x')}};
            return flood;
        }
        return FakeReply(500, "{}");
    });
    max_waits = 6;
    run();
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 30s, 30s, 30s}));
    // Six waits with an attempt between each two of them make five calls.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(PushStreamTest, ASessionChangeEndsTheStreamCleanly) {
    state->gate->cookies.lock()->emplace("sid", "a");
    FakeReply stream(200);
    // The second piece would come only after an hour: the stream stays open until the switch ends it.
    stream.chunks = {{0ms, "event: stat\n\n"}, {3600s, "event: stat\n\n"}};
    server.reply("GET", "/api/push", stream);
    // The hook runs inside signal_app_events, so the session moves as soon as the first record has
    // become an event, while the response is still open.
    hooks->on_signal = [&] { gate::next_session_generation(*state->gate); };
    max_waits = 2;
    run();
    // The second wait is 5 s and not 10, so a stream ended by a session change is treated like a
    // clean end and not as a failure.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{5s, 5s}));
    EXPECT_EQ(changed_events(), 1u);
}

}  // namespace
}  // namespace vn
