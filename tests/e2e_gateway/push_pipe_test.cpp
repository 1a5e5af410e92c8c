// The server push stream end to end: the real program over its pipe against the fake server, its waits
// stepped by the test (a test build's clock), so that every wait the stream takes is seen and none is slept.
#include <gtest/gtest.h>

#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

using namespace std::chrono_literals;

const std::string kMailboxRead = R"({"calls":[["Mailbox/get",{"accountId":"a1"},"0"]]})";

struct Wait {
    std::uint64_t id = 0;
    long long seconds = -1;
};

// The program's next wait of the push stream.
Wait next_wait(PipeProgram& program) {
    Wait w;
    auto line = program.next_line_with("\"op\":\"test_wait\"");
    if (!line) {
        ADD_FAILURE() << "no wait";
        return w;
    }
    auto parsed = parse_json(*line);
    if (!parsed || (*parsed)["task"] != "push") {
        ADD_FAILURE() << *line;
        return w;
    }
    w.id = (*parsed)["id"].get<std::uint64_t>();
    w.seconds = (*parsed)["seconds"].get<long long>();
    return w;
}

void advance(PipeProgram& program, const Wait& w) {
    ASSERT_TRUE(program.child().write_line(dump_json(json{{"op", "test_advance"}, {"id", w.id}})));
}

// The "changed" events waiting for the page.
int changed_events(PipeProgram& program) {
    auto events = program.app_events();
    if (!events) return -1;
    int n = 0;
    for (const auto& e : *events) n += e.value("kind", "") == "changed";
    return n;
}

TEST(PushPipe, AStatRecordIsOneChangedEventAndTheStreamWaitsFiveSecondsAfterACleanEndAndLongerAfterFailures) {
#ifndef VARNELO_TEST_CLOCK
    GTEST_SKIP() << "a build without the test clock cannot step the program's waits";
#endif
    FakeVarneloServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    server.reply("POST", "/api/jmap", FakeReply(200, "{}", {{"Set-Cookie", "sid=p; Path=/; Secure"}}));
    // One "event: stat" record cut into three chunks, then a record of another kind, then a clean end.
    FakeReply stream;
    stream.content_type = "text/event-stream";
    stream.chunks = {{0ms, "event: st"}, {20ms, "at\ndata: {\"s\":1}\n"}, {20ms, "\n"}, {20ms, "event: ping\ndata: x\n\n"}};
    server.reply("GET", "/api/push", stream);

    ProgramHome home;
    home.serve_from(server);
    home.clock = "step";
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());

    // The first attempt waits 5 s after start; meanwhile a request gives the program its session.
    Wait w = next_wait(program);
    EXPECT_EQ(w.seconds, 5);
    EXPECT_EQ(program.request("POST", "/api/jmap", page_headers(), kMailboxRead).status, 200);
    advance(program, w);
    w = next_wait(program);
    EXPECT_EQ(w.seconds, 5) << "after a clean end";
    auto pushes = server.requests_to("/api/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].header("Cookie"), "sid=p");
    EXPECT_EQ(pushes[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(changed_events(program), 1);

    // Failures double the wait up to 30 s.
    server.reply("GET", "/api/push", FakeReply(503, R"({"error":"busy"})"));
    std::vector<long long> waits;
    for (int i = 0; i < 4; ++i) {
        advance(program, w);
        w = next_wait(program);
        waits.push_back(w.seconds);
    }
    EXPECT_EQ(waits, (std::vector<long long>{10, 20, 30, 30}));
    EXPECT_EQ(server.requests_to("/api/push").size(), 5u);
    EXPECT_EQ(changed_events(program), 0);

    // A good stream again: one event, and back to 5 s.
    server.reply("GET", "/api/push", stream);
    advance(program, w);
    w = next_wait(program);
    EXPECT_EQ(w.seconds, 5);
    EXPECT_EQ(changed_events(program), 1);

    // A wait that does not exist is refused and changes nothing.
    ASSERT_TRUE(program.child().write_line(R"({"op":"test_advance","id":999999})"));
    auto refused = program.next_line_with("\"error\":\"unknown_id\"");
    ASSERT_TRUE(refused);
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vn::test
