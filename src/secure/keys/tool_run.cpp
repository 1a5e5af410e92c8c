#include "secure/keys/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vn::secure {

namespace {

constexpr std::chrono::seconds kToolLimit{60};

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::span<const int> handed) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Copies above the tool's numbers first, so that moving one into place never overwrites another.
    std::vector<int> copies;
    auto close_copies = [&] {
        for (int fd : copies) ::close(fd);
    };
    for (int fd : handed) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + static_cast<int>(handed.size()));
        if (copy < 0) {
            close_copies();
            return -1;
        }
        copies.push_back(copy);
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close_copies();
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (std::size_t i = 0; i < copies.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, copies[i], 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(copies.size()));
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close_copies();
    if (rc != 0) return -1;

    // A pidfd turns "ended or time is up" into one poll, without a busy wait.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int ready = 0;
        auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        } while (ready < 0 && errno == EINTR);
        ::close(pidfd);
        if (ready == 0) {
            ::kill(pid, SIGKILL);
            wait_exit(pid);
            return -1;
        }
    }
    return wait_exit(pid);
}

ToolRunner default_tool_runner() {
    return [](const std::vector<std::string>& argv, const std::vector<int>& handed) {
        return run_tool(argv, kToolLimit, handed);
    };
}

}  // namespace vn::secure
