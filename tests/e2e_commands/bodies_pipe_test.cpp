// Bodies the program cannot or will not read, end to end: the real program over its pipe refuses a
// command body that does not read as JSON, one past its road's cap and one whose tree would pass the
// reader's bound, and a pipe line past the protocol's limit; nothing changes and it goes on answering.
#include <gtest/gtest.h>

#include "common/api_types.h"
#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

constexpr const char* kBodiesBad = R"({"error":"bad_request"})";
constexpr const char* kBodiesTooLarge = R"({"error":"too_large"})";

TEST(BodiesPipe, UnreadableBodiesAreRefusedAndChangeNothing) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    const std::string before = program.request("POST", "/app/settings", page_headers(), "{}").body;
    ASSERT_NE(before.find(R"("background":true)"), std::string::npos) << before;
    const std::vector<std::string> unreadable{
        R"({"background":false,"x":"\ud800"})",                  // a lone surrogate
        "{\"background\":false,\"x\":\"\xff\"}",                 // invalid UTF-8
        R"({"background":false,"x":)" + std::string(257, '[') + std::string(257, ']') + "}",
        R"({"background":false /* aus */})",                     // a comment
        R"({"background":false} {})",                            // text after the value
        R"({"background":false)",                                // cut off
        R"({"background":false,"background":true})",             // a repeated name
    };
    for (const std::string& body : unreadable) {
        for (const char* path : {"/app/settings", "/app/outbox/delete", "/app/session/forget", "/app/accounts/remove"}) {
            auto r = program.request("POST", path, page_headers(), body);
            EXPECT_EQ(r.status, 400) << path << " " << body;
            EXPECT_EQ(r.body, kBodiesBad) << path << " " << body;
        }
    }
    auto report = program.request("POST", "/app/settings", page_headers(), "{}");
    EXPECT_EQ(report.body, before) << "the background setting stayed";
    EXPECT_EQ(program.request("POST", "/app/settings", page_headers(), "").body, before) << "an empty body only reports";
    EXPECT_EQ(program.quit(), 0);
}

TEST(BodiesPipe, BodiesPastTheirBoundsAreRefusedAndTheProgramGoesOn) {
    ProgramHome home;
    PipeProgram program(home);
    ASSERT_TRUE(program.ready());
    // Past a command's cap, refused before it is read.
    auto r = program.request("POST", "/app/settings", page_headers(), std::string(kMaxCommandBody + 1, ' '));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, kBodiesTooLarge);
    // Within the cap, but its tree would take thirty times its text.
    std::string empties = "[";
    for (int i = 0; i < 400000; ++i) empties += "{},";
    empties += "{}]";
    r = program.request("POST", "/app/settings", page_headers(), empties);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, kBodiesTooLarge);

    // A line past the protocol's limit is answered with its error and skipped, whatever it holds.
    ASSERT_TRUE(program.child().write_line(std::string((std::size_t(96) << 20) + 1, '[')));
    auto error = program.next_line_with("\"line_too_long\"");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, R"({"op":"error","error":"line_too_long","message":"the line is longer than the shell accepts"})");
    EXPECT_EQ(program.request("POST", "/app/settings", page_headers(), R"({"background":false})").status, 200);
    EXPECT_EQ(program.quit(), 0);
}

}  // namespace
}  // namespace vn::test
