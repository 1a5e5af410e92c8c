/*
 * Starts child programs with posix_spawn and, where asked, captures their output and ends them at
 * a time limit. Both start_process and run_process go through spawn_child, which turns a
 * ProcessSpec into arguments, environment, descriptor actions and signal attributes. run_process
 * then drains the pipe, either in an asio watch that also follows a pidfd or in a plain blocking
 * loop, and reaps the child through wait_process. A caller of start_process has to reap the child
 * itself, as LinuxProcessRunner::start does on a detached thread. MemoryProcessRunner starts
 * nothing and shares only a mutex-guarded list of calls.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/folders.h"
#include "platform/steady_clock.h"

extern char** environ;

namespace vn::platform {

namespace {

// Walks the colon-separated entries and returns the first that is a regular file this process may
// execute. An empty entry means the current directory: for name "x", "/usr/bin::/opt" tries
// /usr/bin/x, ./x, /opt/x.
std::optional<std::string> find_program(const std::string& name, const std::string& path) {
    // A name with a slash is returned unchecked; whether it can be executed shows only at the
    // spawn.
    if (name.find('/') != std::string::npos) return name;
    size_t start = 0;
    // "<=" rather than "<" keeps the empty entry after a trailing colon: "a:" has size 2, and the
    // second round starts at 2 and yields ".".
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

// RAII for the spawn attribute objects and the copies of the handed descriptors.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    // True only when both objects are initialized; the destructor must not destroy them otherwise.
    bool ok = false;
    // Owned by this process and closed on every return from spawn_child; the child works with its
    // own duplicates.
    std::vector<int> copies;
    SpawnSetup() {
        if (posix_spawn_file_actions_init(&actions) != 0) return;
        if (posix_spawnattr_init(&attr) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
        ok = true;
    }
    ~SpawnSetup() {
        for (int fd : copies) ::close(fd);
        if (!ok) return;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Returns the new child's id, which the caller must reap. `out_fd` becomes the child's standard
// output and stays the caller's to close; -1 leaves the choice to spec.out.
Result<pid_t> spawn_child(const ProcessSpec& spec, int out_fd) {
    const auto& argv = spec.argv;
    if (argv.empty()) return fail_coded(ErrorKind::io, "spawn", "no program");
    std::string program = argv[0];
    if (spec.path) {
        auto found = find_program(argv[0], *spec.path);
        if (!found) return fail_coded(ErrorKind::io, "spawn", argv[0] + ": not found");
        program = *found;
    }

    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (spec.path) {
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "PATH=", 5) != 0) env_text.emplace_back(*e);
        env_text.push_back("PATH=" + *spec.path);
        // The pointers are taken only once env_text is complete, since a growing vector moves its
        // strings and would leave earlier pointers dangling.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    std::vector<std::string> args = argv;
    std::string exec_path = program;
    bool search = !spec.path;  // without a path of its own argv[0] is looked up in this process's PATH
    // The detour through the shell is taken only when a mask is known and /bin/sh exists;
    // otherwise the program is started directly. The shell's exec keeps the process id, so waiting
    // and killing still reach the program itself.
    if (auto mask = spec.user_mask ? user_creation_mask() : std::nullopt; mask && std::filesystem::exists("/bin/sh")) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", *mask & 0777u);
        // With mask 022 and argv {"ls", "-l"} the script is umask 0022 && exec "$0" "$@", with $0
        // the program and $@ just -l. That is why argv is appended from its second element.
        args = {"sh", "-c", std::string("umask ") + text + " && exec \"$0\" \"$@\"", program};
        args.insert(args.end(), argv.begin() + 1, argv.end());
        exec_path = "/bin/sh";
        // /bin/sh is an absolute path; a program name without a slash is then looked up by the
        // shell's exec.
        search = false;
    }
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.ok) return fail_coded(ErrorKind::io, "spawn", "no spawn attributes");
    // Copies above the child's numbers first, so that moving one into place never overwrites another.
    const int first_free = 3 + static_cast<int>(spec.handed.size());
    for (int fd : spec.handed) {
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) return fail_coded(ErrorKind::io, "spawn", std::string("descriptor: ") + std::strerror(errno));
        setup.copies.push_back(copy);
    }
    // The child performs these actions in the order they are added. Standard output is connected
    // before the handed descriptors are placed, because out_fd may itself be 3 or higher and would
    // be overwritten by them.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    } else if (spec.out == ProcessSpec::Out::null) {
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    for (std::size_t i = 0; i < setup.copies.size(); ++i)
        posix_spawn_file_actions_adddup2(&setup.actions, setup.copies[i], 3 + static_cast<int>(i));
    // Has to stay the last action: it also closes the copies and out_fd when they lie at or above
    // first_free, after they have been duplicated.
    if (spec.close_others) posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_free);
    if (spec.default_signals) {
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The handling of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&setup.attr, &none);
        posix_spawnattr_setsigdefault(&setup.attr, &all);
        // Without these flags the mask and the default set stored above would be ignored.
        posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }

    pid_t pid = 0;
    char** env = spec.path ? envp.data() : environ;
    int rc = search ? posix_spawnp(&pid, exec_path.c_str(), &setup.actions, &setup.attr, argp.data(), env)
                    : posix_spawn(&pid, exec_path.c_str(), &setup.actions, &setup.attr, argp.data(), env);
    // posix_spawn returns the error number itself instead of setting errno.
    if (rc != 0) return fail_coded(ErrorKind::io, "spawn", argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Reads the output to its end, keeping at most `bound` bytes of it.
asio::awaitable<void> read_output(asio::posix::stream_descriptor& out, std::string& text, std::size_t bound) {
    // End of file and cancellation at the deadline both arrive as an error code, not as an
    // exception, and end the loop; what was read until then stays in `text`.
    char buf[4096];
    for (;;) {
        auto [ec, got] = co_await out.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
        // A helper that floods its output is not read further; it still ends.
        if (got > 0 && text.size() < bound) text.append(buf, got);
        if (ec) co_return;
    }
}

// Until the child behind the pidfd has ended (`ended` set), or the wait fails.
asio::awaitable<void> await_end(asio::posix::stream_descriptor& child, bool& ended) {
    // A pidfd becomes readable when its process ends. A wait cancelled by the deadline leaves
    // `ended` false.
    auto [ec] = co_await child.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) ended = true;
}

// Waits for the child's end and the end of its output, up to the limit on the clock of its ProcessSpec;
// closes both descriptors. Whether the child had ended by then (else it is still running, or could not be watched).
bool watch_until_limit(const ProcessSpec& spec, int pidfd, int out, std::string& text) {
    // Held in an optional so that a failing construction can be caught here, while the context
    // still outlives the stream descriptors declared after it.
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::system_error&) {
        ::close(pidfd);
        if (out >= 0) ::close(out);
        return false;
    }
    asio::error_code ec;
    asio::posix::stream_descriptor child(*io);
    child.assign(pidfd, ec);
    // A successful assign hands the descriptor to the stream object, which closes it on
    // destruction; after a failed one it must be closed by hand.
    if (ec) ::close(pidfd);
    std::optional<asio::posix::stream_descriptor> output;
    if (out >= 0) {
        asio::error_code out_ec;
        output.emplace(*io).assign(out, out_ec);
        if (out_ec) ::close(out);
        if (out_ec) ec = out_ec;
    }
    if (ec) return false;
    const SteadyClock& clock = clock_or_system(spec.clock);
    const SteadyTime deadline = clock.now() + *spec.limit;
    bool ended = false;
    auto watch = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The deadline races against both waits together. If the child ends at 500 ms of a 2000 ms
        // limit but a process it started keeps the pipe open, reading goes on until 2000 ms;
        // `ended` is already true, so this does not count as a timeout.
        if (output) co_await (clock.wait_until(deadline) || (await_end(child, ended) && read_output(*output, text, spec.out_bound)));
        else co_await (clock.wait_until(deadline) || await_end(child, ended));
    };
    asio::co_spawn(*io, watch(), asio::detached);
    // Returns once the watch is finished, which keeps the locals it refers to alive for as long as
    // it runs.
    io->run();
    return ended;
}

}  // namespace

// Capturing is refused because there is no pipe here and nobody to read it.
Result<pid_t> start_process(const ProcessSpec& spec) {
    if (spec.out == ProcessSpec::Out::capture)
        return fail_coded(ErrorKind::io, "spawn", "output is captured by run_process only");
    return spawn_child(spec, -1);
}

ProcessOutput wait_process(pid_t pid) {
    ProcessOutput result;
    int status = 0;
    // A signal may interrupt the wait, which is then repeated; on any other error the status is
    // unknown and exit_code keeps its default of -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        result.status_known = false;
        return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
    int fds[2] = {-1, -1};
    const bool capture = spec.out == ProcessSpec::Out::capture;
    if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return fail_coded(ErrorKind::io, "spawn", std::strerror(errno));
    auto pid = spawn_child(spec, fds[1]);
    // The parent's write end must go before reading starts, or the pipe would never report its
    // end.
    if (capture) ::close(fds[1]);
    if (!pid) {
        if (capture) ::close(fds[0]);
        return std::unexpected(pid.error());
    }

    // A pidfd turns "ended or time is up" into one wait with the output, on the clock of the ProcessSpec.
    int pidfd = spec.limit ? static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)) : -1;
    int out = capture ? fds[0] : -1;
    std::string text;
    bool killed = false;
    if (pidfd >= 0) {
        // The descriptors are the watch's, closed as it ends.
        if (!watch_until_limit(spec, pidfd, out, text)) {
            ::kill(*pid, SIGKILL);
            // The kill precedes wait_process, which would otherwise block until the child ended by
            // itself.
            killed = true;
        }
    } else if (out >= 0) {
        char buf[4096];
        for (;;) {
            ssize_t got = ::read(out, buf, sizeof buf);
            if (got > 0) {
                // A helper that floods its output is not read further; it still ends.
                if (text.size() < spec.out_bound) text.append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) {
                break;
            }
        }
        ::close(out);
    }
    ProcessOutput result = wait_process(*pid);
    result.out = std::move(text);
    // Set explicitly because the child may exit by itself between the deadline and the kill;
    // wait_process would then deliver an ordinary exit code.
    if (killed) {
        result.exit_code = -1;
        result.timed_out = true;
    }
    return result;
}

Result<ProcessOutput> LinuxProcessRunner::run_spec(const ProcessSpec& spec) { return run_process(spec); }

// No path is set, so the program is searched in this process's PATH, and no limit, so the call
// blocks until the child ends.
Result<ProcessOutput> LinuxProcessRunner::run(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail_coded(ErrorKind::io, "spawn", "kein Programm");
    ProcessSpec spec;
    spec.argv = argv;
    spec.out = ProcessSpec::Out::capture;
    return run_process(spec);
}

// The default spec sends the child's output to /dev/null. Success means only that the program was
// started; its exit code is dropped.
Status LinuxProcessRunner::start(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail_coded(ErrorKind::io, "spawn", "kein Programm");
    ProcessSpec spec;
    spec.argv = argv;
    auto pid = start_process(spec);
    if (!pid) return std::unexpected(pid.error());
    // The program is not waited for; this thread only reaps it so that no zombie stays behind.
    std::thread([p = *pid] { (void)wait_process(p); }).detach();
    return ok();
}
// The lock is released before `answer` runs, so the callback may call calls() or the runner again
// without deadlock. The call is recorded even when the answer is an error.
Result<ProcessOutput> MemoryProcessRunner::record(Call call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    if (answer) return answer(call);
    return ProcessOutput{0, {}};
}

Result<ProcessOutput> MemoryProcessRunner::run_spec(const ProcessSpec& spec) { return record({true, spec.argv, spec.handed}); }

Result<ProcessOutput> MemoryProcessRunner::run(const std::vector<std::string>& argv) { return record({true, argv, {}}); }

// Only an error from `answer` reaches the caller; an exit code or output in it is dropped.
Status MemoryProcessRunner::start(const std::vector<std::string>& argv) {
    auto r = record({false, argv, {}});
    if (!r) return std::unexpected(r.error());
    return ok();
}

// Returns a copy, which later calls do not change.
std::vector<MemoryProcessRunner::Call> MemoryProcessRunner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace vn::platform
