// Starting other programs from an argument list, never through a shell of the caller's making: one
// runner (run_process, start_process) that the launcher and the ProcessRunner backends share; code
// above src/platform starts programs through the runner its platform::Env hands it. Backends: LinuxProcessRunner (posix_spawnp) and MemoryProcessRunner (tests: records what was
// asked, answers what the test set).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vn::platform {

class SteadyClock;

struct ProcessOutput {
    int exit_code = -1;         // -1: ended by a signal, or killed past its limit
    std::string out;            // what it wrote to its standard output (when captured)
    bool status_known = true;   // false: it was reaped elsewhere (SIGCHLD ignored), its status is lost
    bool timed_out = false;     // killed because it ran past its limit
};

// How one program is started. Its standard input is /dev/null and its standard error ours, always.
struct ProcessSpec {
    std::vector<std::string> argv;
    // Where argv[0] is looked for (unless it holds a "/"), and the child's PATH; none: this process's
    // PATH, and its environment as it is.
    std::optional<std::string> path;
    // The child gets the user's file creation mask back instead of this program's private one (through
    // /bin/sh's umask, the program and its arguments passed as "$0" "$@", never as shell text).
    bool user_mask = false;
    // The child starts with default signal handling and nothing blocked, whatever this process changed.
    bool default_signals = false;
    // Descriptors that become the child's 3, 4, ... in order.
    std::vector<int> handed;
    // No other descriptor of ours above 2 reaches the child, close-on-exec or not.
    bool close_others = false;
    enum class Out : unsigned char { null, inherit, capture };
    Out out = Out::null;
    // What is kept of a captured output; the rest is read and dropped, so that the child still ends.
    std::size_t out_bound = std::size_t(1) << 20;
    // run_process: a child still running after this is killed (SIGKILL).
    std::optional<std::chrono::milliseconds> limit;
    // The time the limit runs on; none: the system's steady clock.
    std::shared_ptr<const SteadyClock> clock;
};

// Starts the program; its process id. Fails when it cannot be started (not found, not executable).
Result<pid_t> start_process(const ProcessSpec& spec);
// Starts the program and waits for its end (reading its output when captured).
Result<ProcessOutput> run_process(const ProcessSpec& spec);
// Waits for a child started with start_process.
ProcessOutput wait_process(pid_t pid);

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Runs the program as `spec` says (run_process).
    virtual Result<ProcessOutput> run_spec(const ProcessSpec& spec) = 0;
    // Runs the program to its end; fails when it cannot be started (not found, not executable).
    virtual Result<ProcessOutput> run(const std::vector<std::string>& argv) = 0;
    // Starts the program and returns at once; it is reaped when it ends.
    virtual Status start(const std::vector<std::string>& argv) = 0;
};

class LinuxProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run_spec(const ProcessSpec& spec) override;
    Result<ProcessOutput> run(const std::vector<std::string>& argv) override;
    Status start(const std::vector<std::string>& argv) override;
};

class MemoryProcessRunner final : public ProcessRunner {
public:
    struct Call {
        bool waited = false;  // run or run_spec (true), start (false)
        std::vector<std::string> argv;
        std::vector<int> handed;  // run_spec's descriptors
    };
    // Answers each call; empty: exit code 0 with no output.
    std::function<Result<ProcessOutput>(const Call&)> answer;

    Result<ProcessOutput> run_spec(const ProcessSpec& spec) override;
    Result<ProcessOutput> run(const std::vector<std::string>& argv) override;
    Status start(const std::vector<std::string>& argv) override;
    std::vector<Call> calls() const;

private:
    Result<ProcessOutput> record(Call call);
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace vn::platform
