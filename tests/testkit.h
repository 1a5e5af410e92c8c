// Small helpers shared by the tests: temporary folders and running programs.
#pragma once
#include <filesystem>
#include <optional>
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

// Sets (or, with none, unsets) an environment variable for the guard's life and puts back what was there,
// also when the test ends early.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

struct ProcessResult {
    int exit_code = -1;  // -1 when the program could not run or ended by a signal
    std::string out;
};

// Runs argv (no shell) with stdin from `input`, stdout and stderr merged into `out`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {});

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// Runs `bash <script> <folder>` once for every test program and process of a build (ctest runs each test
// in a process of its own) and copies what it made into `into`, whose content the caller may change. A
// made set serves for an hour at most, since fixtures hold certificates and keys that expire within days;
// a changed script makes a new one. The gpg agents a script leaves running are stopped before the set
// is kept. The result is the script's own when it ran (its output then explains a failure).
ProcessResult make_fixtures_once(const std::filesystem::path& script, const std::filesystem::path& into);

// The program under test and the source folder of the tests (for fixtures).
std::string binary_path();
std::filesystem::path source_dir();

}  // namespace vn::test
