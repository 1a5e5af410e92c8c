// Two starts on one data folder whose runtime folders differ (two sessions of one user, a shell without
// XDG_RUNTIME_DIR): the data decide the single instance. The second start hands over to the one that
// holds the data, or, when it cannot reach it, ends with a clear message and exit status 1, writing nothing.
#include <gtest/gtest.h>

#include "e2e_gateway/program_driver.h"

namespace vn::test {
namespace {

// The program's environment with another runtime folder, as `env` arguments before the program.
std::vector<std::string> second_start(const ProgramHome& home, const std::filesystem::path& runtime) {
    std::vector<std::string> argv{"env"};
    for (const auto& e : home.env()) argv.push_back(e.starts_with("XDG_RUNTIME_DIR=") ? "XDG_RUNTIME_DIR=" + runtime.string() : e);
    argv.push_back(binary_path());
    argv.push_back("--shell=pipe");
    argv.push_back("--minimized");
    return argv;
}

std::string data_folder_state(const ProgramHome& home) {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.app_data())) {
        if (!e.is_regular_file() || e.path().filename() == "varnelo.lock") continue;
        all += e.path().string() + "=" + std::to_string(e.file_size()) + ":" +
               std::to_string(std::filesystem::last_write_time(e.path()).time_since_epoch().count()) + "\n";
    }
    return all;
}

TEST(DataLockPipe, ASecondStartOnTheSameDataHandsOverOrEndsWritingNothing) {
    ProgramHome home;
    const auto other_runtime = home.root / "run-2";
    std::filesystem::create_directories(other_runtime);
    std::filesystem::permissions(other_runtime, std::filesystem::perms::owner_all);
    PipeProgram first(home);
    ASSERT_TRUE(first.ready());

    // The holder answers on its own socket: the start is handed over to it.
    auto handed = run_process(second_start(home, other_runtime));
    EXPECT_EQ(handed.exit_code, 0) << handed.out;
    auto line = first.next_line_with("\"second_instance\"");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("--minimized"), std::string::npos) << *line;

    // A holder that cannot be reached (its socket gone): a clear message, exit status 1, nothing written.
    const auto lock = home.app_data() / "varnelo.lock";
    write_file(lock, (home.root / "gone.sock").string() + "\n");
    const std::string before = data_folder_state(home);
    auto refused = run_process(second_start(home, other_runtime));
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_NE(refused.out.find("arbeitet schon mit den Daten in " + home.app_data().string()), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("\"ready\""), std::string::npos) << refused.out;
    EXPECT_EQ(data_folder_state(home), before);
    EXPECT_EQ(first.quit(), 0);

    // With the holder gone, the data are free for the next start.
    PipeProgram again(home);
    EXPECT_TRUE(again.ready());
    EXPECT_EQ(again.quit(), 0);
}

}  // namespace
}  // namespace vn::test
