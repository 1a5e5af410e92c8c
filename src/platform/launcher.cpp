/*
 * Opens a URL through one of two commands and reports whether that worked. The in-memory half
 * records calls under a mutex and signals a condition variable, so one thread can open links while
 * another waits for them. In the Linux half both ways meet in run, which appends the URL to the
 * configured command, settles the search path and passes both to spawn_and_wait. A result other
 * than 0 from there becomes an "open_failed" error.
 */
#include "platform/launcher.h"

#include <chrono>
#include <cstdlib>

#include "platform/process.h"

namespace vn::platform {

// ---- in-memory backend ----

Status MemoryLauncher::open_default(const std::string& url) {
    std::lock_guard lock(mutex_);
    calls_.push_back({false, url});
    changed_.notify_all();
    // The call is recorded before this check, so a refused open still counts in calls() and wakes
    // wait_calls.
    if (default_fails_) return fail_coded(ErrorKind::io, "open_failed", "no handler");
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
    // Calls made before the wait count too, because the condition is tested first; n = 0 returns
    // true at once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= n; });
}

// ---- Linux backend ----

Result<int> spawn_and_wait(const std::vector<std::string>& argv, const std::string& path) {
    ProcessSpec spec;
    spec.argv = argv;
    spec.path = path;
    // The program opened for the user (a browser, a viewer) lives on as the user's own: it gets the
    // user's file mask back instead of this program's private one.
    spec.user_mask = true;
    spec.default_signals = true;
    spec.close_others = true;
    auto ended = run_process(spec);
    if (!ended) return std::unexpected(ended.error());
    // Children reaped elsewhere (SIGCHLD ignored): it started, its status is unknown.
    if (!ended->status_known) return 0;
    return ended->exit_code;
}

LinuxLauncher::LinuxLauncher() : LinuxLauncher(Options{}) {}
LinuxLauncher::LinuxLauncher(Options options) : options_(std::move(options)) {}

Status LinuxLauncher::run(const std::vector<std::string>& command, const std::string& url) const {
    // Without this check the URL itself would become argv[0], the program to start.
    if (command.empty()) return fail_coded(ErrorKind::io, "spawn", "no opener program");
    std::string path;
    if (options_.path) {
        path = *options_.path;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    } else {
        // Used only when PATH is unset; a PATH that is set but empty is passed on as it is.
        path = "/usr/local/bin:/usr/bin:/bin";
    }
    std::vector<std::string> argv = command;
    argv.push_back(url);
    auto code = spawn_and_wait(argv, path);
    if (!code) return std::unexpected(code.error());
    // This also catches the -1 of an opener ended by a signal, which reads "xdg-open ended with
    // status -1".
    if (*code != 0) return fail_coded(ErrorKind::io, "open_failed", argv[0] + " ended with status " + std::to_string(*code));
    return ok();
}

Status LinuxLauncher::open_default(const std::string& url) { return run(options_.default_command, url); }
Status LinuxLauncher::open_fallback(const std::string& url) { return run(options_.fallback_command, url); }

}  // namespace vn::platform
