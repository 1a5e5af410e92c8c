// Small helpers shared by the tests: temporary folders and running programs.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace vn::test {

// A fresh 0700 folder below the system temporary folder, removed with its content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when the program could not run or ended by a signal
    std::string out;
};

// Runs argv (no shell) with stdin from `input`, stdout and stderr merged into `out`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The program under test and the source folder of the tests (for fixtures).
std::string binary_path();
std::filesystem::path source_dir();

}  // namespace vn::test
