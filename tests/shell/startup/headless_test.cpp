// A start without the desktop shell must not load the desktop libraries (their load dominates a start).
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

constexpr std::array kDesktopLibraries{"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                       "libayatana-appindicator", "varnelo-mail-gtk"};

// The first desktop library among the lines of a memory map or a loader trace, or "" when none.
std::string desktop_library_in(std::istream& lines) {
    for (std::string line; std::getline(lines, line);)
        for (const char* name : kDesktopLibraries)
            if (line.find(name) != std::string::npos) return line;
    return {};
}

TEST(HeadlessStart, NeitherThePipeShellNorASecondStartLoadsTheDesktopLibraries) {
    ProgramHome home;
    auto env = home.env();
    env.push_back("DISPLAY=:97");  // a display named (none is there): the option alone keeps the desktop away
    ChildProcess program({binary_path(), "--shell=pipe"}, env);
    ASSERT_TRUE(program.read_until("{\"op\":\"ready\"}"));
    {
        std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
        ASSERT_TRUE(maps);
        EXPECT_EQ(desktop_library_in(maps), "");
    }

    // The second start hands its arguments over and ends; the loader's trace names every library it loaded.
    std::vector<std::string> second{"env", "LD_DEBUG=files"};
    second.insert(second.end(), env.begin(), env.end());
    second.insert(second.end(), {binary_path(), "--shell=gtk"});
    auto handed = run_process(second);
    EXPECT_EQ(handed.exit_code, 0) << handed.out;
    EXPECT_NE(handed.out.find("file=libc.so.6"), std::string::npos) << "no loader trace:\n" << handed.out;
    std::istringstream trace(handed.out);
    EXPECT_EQ(desktop_library_in(trace), "");
    EXPECT_TRUE(program.read_until("\"op\":\"second_instance\""));

    ASSERT_TRUE(program.write_line("{\"op\":\"quit\"}"));
    EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace vn::test
