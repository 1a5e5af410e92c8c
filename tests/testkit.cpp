#include "testkit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/sha256.h"

namespace vn::test {

namespace {
// The programs under test start headless: a developer's display must not give them the desktop shell.
// The engine tests set their own display after this.
[[maybe_unused]] const bool kHeadless = [] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    return true;
}();
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vntest-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) before_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (before_) ::setenv(name_.c_str(), before_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input) {
    // The argument list is built before fork: the child of a threaded process may call only
    // async-signal-safe functions, and an allocation there can wait forever on a lock another thread held.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    std::thread writer([fd = in_pipe[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(fd);
    });
    ProcessResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(out_pipe[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

namespace {
// Stops the agent of every gpg home below `dir` and removes the sockets, which a copy could not take.
void stop_gpg_agents(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> sockets;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec))
        if (it->is_socket(ec)) sockets.push_back(it->path());
    for (const auto& s : sockets)
        if (s.filename() == "S.gpg-agent") run_process({"gpgconf", "--homedir", s.parent_path().string(), "--kill", "all"});
    for (const auto& s : sockets) std::filesystem::remove(s, ec);
}
}  // namespace

ProcessResult make_fixtures_once(const std::filesystem::path& script, const std::filesystem::path& into) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(VARNELO_TEST_BINARY_DIR) / "fixture-cache";
    std::error_code ec;
    fs::create_directories(root, ec);
    // The key covers the script and the kits of the folder above it that the scripts source.
    std::string inputs = read_file(script);
    std::vector<fs::path> kits;
    for (const auto& entry : fs::directory_iterator(script.parent_path().parent_path(), ec))
        if (entry.path().extension() == ".sh") kits.push_back(entry.path());
    std::sort(kits.begin(), kits.end());
    for (const auto& kit : kits) inputs += read_file(kit);
    const std::string key = script.stem().string() + "-" + sha256_hex(inputs).substr(0, 16);
    const fs::path made = root / key, stamp = root / (key + ".made");
    const int lock = ::open((root / (key + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0) ::close(lock);
        return {-1, "fixture cache: cannot lock " + key};
    }
    ProcessResult result{0, ""};
    const auto written = fs::last_write_time(stamp, ec);
    if (ec || fs::file_time_type::clock::now() - written > std::chrono::hours(1)) {
        fs::remove(stamp, ec);
        fs::remove_all(made, ec);
        // The script works in a short temporary folder: gpg puts its agent's sockets into the home, and
        // a socket path has at most 107 bytes, which a deep build folder can exceed.
        TempDir work;
        fs::permissions(work.path(), fs::perms::owner_all, ec);
        result = run_process({"bash", script.string(), work.path().string()});
        stop_gpg_agents(work.path());
        if (result.exit_code == 0) {
            fs::copy(work.path(), made, fs::copy_options::recursive, ec);
            if (ec) result = {-1, "fixture cache: keeping " + key + ": " + ec.message()};
            else write_file(stamp, "");
        }
    }
    if (result.exit_code == 0) {
        fs::copy(made, into, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) result = {-1, "fixture cache: copy of " + key + ": " + ec.message()};
    }
    ::close(lock);
    return result;
}

std::string binary_path() { return VARNELO_BINARY; }
std::filesystem::path source_dir() { return VARNELO_TEST_SOURCE_DIR; }

}  // namespace vn::test
