// Starting other programs from an argument list, never through a shell. Backends: LinuxProcessRunner
// (posix_spawnp) and MemoryProcessRunner (tests: records what was asked, answers what the test set).
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

namespace vn::platform {

struct ProcessOutput {
    int exit_code = -1;  // -1: ended by a signal
    std::string out;     // what it wrote to its standard output
};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs the program to its end; fails when it cannot be started (not found, not executable).
    virtual Result<ProcessOutput> run(const std::vector<std::string>& argv) = 0;
    // Starts the program and returns at once; it is reaped when it ends.
    virtual Status start(const std::vector<std::string>& argv) = 0;
};

class LinuxProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const std::vector<std::string>& argv) override;
    Status start(const std::vector<std::string>& argv) override;
};

class MemoryProcessRunner final : public ProcessRunner {
public:
    struct Call {
        bool waited = false;  // run (true) or start (false)
        std::vector<std::string> argv;
    };
    // Answers each call; empty: exit code 0 with no output.
    std::function<Result<ProcessOutput>(const Call&)> answer;

    Result<ProcessOutput> run(const std::vector<std::string>& argv) override;
    Status start(const std::vector<std::string>& argv) override;
    std::vector<Call> calls() const;

private:
    Result<ProcessOutput> record(Call call);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace vn::platform
