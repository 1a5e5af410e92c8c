#include "platform/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/folders.h"

extern char** environ;

namespace vn::platform {

// ---- in-memory backend ----

Status MemoryLauncher::open_default(const std::string& url) {
    std::lock_guard lock(mutex_);
    calls_.push_back({false, url});
    changed_.notify_all();
    if (default_fails_) return fail("open_failed", "no handler");
    return ok();
}

Status MemoryLauncher::open_fallback(const std::string& url) {
    std::lock_guard lock(mutex_);
    calls_.push_back({true, url});
    changed_.notify_all();
    return ok();
}

void MemoryLauncher::set_default_fails(bool fails) {
    std::lock_guard lock(mutex_);
    default_fails_ = fails;
}

std::vector<MemoryLauncher::Call> MemoryLauncher::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool MemoryLauncher::wait_calls(size_t n, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= n; });
}

// ---- Linux backend ----

namespace {

std::optional<std::string> find_program(const std::string& name, const std::string& path) {
    if (name.find('/') != std::string::npos) return name;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool ok = false;
    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ok = true;
    }
    ~SpawnSetup() {
        if (!ok) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<int> spawn_and_wait(const std::vector<std::string>& argv, const std::string& path) {
    if (argv.empty()) return fail("spawn", "no program");
    auto program = find_program(argv[0], path);
    if (!program) return fail("spawn", argv[0] + ": not found");

    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) != 0) env_text.emplace_back(*e);
    env_text.push_back("PATH=" + path);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::string exec_path = *program;
    // The program opened for the user (a browser, a viewer) lives on as the user's own: it gets the
    // user's file mask back instead of this program's private one.
    if (auto mask = user_creation_mask(); mask && std::filesystem::exists("/bin/sh")) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", *mask & 0777u);
        args = {"sh", "-c", std::string("umask ") + text + " && exec \"$0\" \"$@\"", *program};
        args.insert(args.end(), argv.begin() + 1, argv.end());
        exec_path = "/bin/sh";
    }
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.ok) return fail("spawn", "no spawn attributes");
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The child starts with default signal handling and nothing blocked, whatever this process changed.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, exec_path.c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
    if (rc != 0) return fail("spawn", argv[0] + ": " + std::strerror(rc));

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        // Children reaped elsewhere (SIGCHLD ignored): it started, its status is unknown.
        return 0;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

LinuxLauncher::LinuxLauncher() : LinuxLauncher(Options{}) {}
LinuxLauncher::LinuxLauncher(Options options) : options_(std::move(options)) {}

Status LinuxLauncher::run(const std::vector<std::string>& command, const std::string& url) const {
    if (command.empty()) return fail("spawn", "no opener program");
    std::string path;
    if (options_.path) {
        path = *options_.path;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    } else {
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    std::vector<std::string> argv = command;
    argv.push_back(url);
    auto code = spawn_and_wait(argv, path);
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail("open_failed", argv[0] + " ended with status " + std::to_string(*code));
    return ok();
}

Status LinuxLauncher::open_default(const std::string& url) { return run(options_.default_command, url); }
Status LinuxLauncher::open_fallback(const std::string& url) { return run(options_.fallback_command, url); }

}  // namespace vn::platform
