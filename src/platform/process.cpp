#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vn::platform {

namespace {

Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd) {
    if (argv.empty()) return fail("spawn", "kein Programm");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("spawn", argv[0] + ": " + std::strerror(rc));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<ProcessOutput> LinuxProcessRunner::run(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("spawn", std::strerror(errno));
    auto pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    if (!pid) {
        ::close(fds[0]);
        return std::unexpected(pid.error());
    }
    ProcessOutput result;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            // A helper that floods its output is not read further; it still ends.
            if (result.out.size() < (1u << 20)) result.out.append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    result.exit_code = wait_for(*pid);
    return result;
}

Status LinuxProcessRunner::start(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, -1);
    if (!pid) return std::unexpected(pid.error());
    // The program is not waited for; this thread only reaps it so that no zombie stays behind.
    std::thread([p = *pid] { (void)wait_for(p); }).detach();
    return ok();
}

Result<ProcessOutput> MemoryProcessRunner::record(Call call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    if (answer) return answer(call);
    return ProcessOutput{0, {}};
}

Result<ProcessOutput> MemoryProcessRunner::run(const std::vector<std::string>& argv) { return record({true, argv}); }

Status MemoryProcessRunner::start(const std::vector<std::string>& argv) {
    auto r = record({false, argv});
    if (!r) return std::unexpected(r.error());
    return ok();
}

std::vector<MemoryProcessRunner::Call> MemoryProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace vn::platform
