// Linux stand-in of the platform layer: the hand-over folder lies in the user's runtime folder (else a
// per-user folder in the temporary folder), narrow texts are UTF-8, and varnelo-mail is started by a
// double fork so the calling program never has to reap it.
#ifndef _WIN32

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "mapi_job.h"
#include "mapi_platform.h"

namespace varnelo::mapi {
namespace {

constexpr int max_collisions = 10000;

// mkdir -p for the folders above the hand-over folder; existing ones are left as they are.
bool make_parents(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Double fork: the first child starts the program and ends at once, so the caller reaps it here and the
// program is adopted by init. A close-on-exec pipe carries the errno of a failed fork or exec back.
bool spawn_detached(const std::string& program, const std::string& job_file) {
    std::string argv0 = program, flag = "--mapi", job = job_file;
    char* argv[] = {argv0.data(), flag.data(), job.data(), nullptr};
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on: the caller may have other threads.
        ::close(status_pipe[0]);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int error = errno;
                (void)!::write(status_pipe[1], &error, sizeof error);
            }
            ::_exit(0);
        }
        ::setsid();  // not tied to the caller's terminal or process group
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The caller's descriptors are no business of the program's.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv);
        const int error = errno;
        (void)!::write(status_pipe[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(status_pipe[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(status_pipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    int child_status = 0;
    while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    return got == 0;
}

}  // namespace

std::string read_ansi_string(const char* text) {
    if (text == nullptr) return {};
    std::string value(text);
    return is_valid_utf8(value) ? value : std::string();
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::uint64_t nanoseconds_since_1970() {
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::optional<NativePath> handover_folder() {
    // A relative value would name a folder below the caller's working folder, which the program (with
    // a working folder of its own) would never find: like the program, such a value counts as unset.
    const auto absolute = [](const char* value) { return value != nullptr && value[0] == '/'; };
    std::string folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (absolute(runtime)) {
        folder = std::string(runtime) + "/varnelo-mail-mapi";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        folder = std::string(absolute(tmp) ? tmp : "/tmp") + "/varnelo-mail-mapi-" + std::to_string(::geteuid());
    }
    if (!make_parents(folder)) return std::nullopt;
    // A folder someone else made first, or a link put in its place, would hand the job to them.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return std::nullopt;
    return folder;
}

std::optional<NativePath> create_job_folder(std::uint64_t pid, std::uint64_t nanos) {
    const std::optional<NativePath> handover = handover_folder();
    if (!handover) return std::nullopt;
    for (int attempt = 0; attempt < max_collisions; ++attempt) {
        NativePath folder = *handover + "/" + std::to_string(pid) + "-" + std::to_string(nanos + attempt);
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

NativePath join_path(const NativePath& folder, std::string_view ascii_name) {
    return folder + "/" + std::string(ascii_name);
}

std::optional<std::string> path_to_utf8(const NativePath& path) {
    if (!is_valid_utf8(path)) return std::nullopt;
    return path;
}

bool copy_caller_file(const std::string& source, const NativePath& target) {
    // Not blocking on open: a pipe named as attachment would wait for a writer. Reading a regular file
    // ignores the flag; anything else (pipe, device) would never end or block the caller and is refused.
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ::close(out) == 0 && ok;
}

bool write_whole_file(const NativePath& target, std::string_view bytes) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    const bool ok = write_all(out, bytes.data(), bytes.size());
    return ::close(out) == 0 && ok;
}

std::optional<NativePath> own_module_folder() {
    Dl_info info {};
    if (::dladdr(reinterpret_cast<void*>(&own_module_folder), &info) == 0 || info.dli_fname == nullptr)
        return std::nullopt;
    char resolved[PATH_MAX];
    if (::realpath(info.dli_fname, resolved) == nullptr) return std::nullopt;
    std::string path(resolved);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// VARNELO_MAIL_PROGRAM, when set, is the only program tried; else "varnelo-mail" beside the library,
// then on PATH (absolute entries only: a relative one would start whatever the caller's folder holds).
bool start_mail_program(const NativePath& job_file) {
    const char* chosen = std::getenv("VARNELO_MAIL_PROGRAM");
    if (chosen != nullptr && *chosen != '\0') return spawn_detached(chosen, job_file);
    std::vector<std::string> candidates;
    if (const std::optional<NativePath> own = own_module_folder()) candidates.push_back(*own + "/varnelo-mail");
    if (const char* path = std::getenv("PATH")) {
        for (const std::string& entry : split_at_delimiter(path, ":")) {
            if (!entry.empty() && entry[0] == '/') candidates.push_back(entry + "/varnelo-mail");
        }
    }
    for (const std::string& candidate : candidates) {
        if (is_regular_file(candidate) && spawn_detached(candidate, job_file)) return true;
    }
    return false;
}

}  // namespace varnelo::mapi

#endif
