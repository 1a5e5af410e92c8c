// A program under test that keeps running while the test talks to it line by line.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vn::test {

class ChildProcess {
public:
    // env entries "NAME=value" are added to (or replace in) the test's environment.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
        std::vector<std::string> environment = env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            auto name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (auto& mine : env) replaced = replaced || mine.starts_with(name);
            if (!replaced) environment.push_back(entry);
        }
        std::vector<char*> envp, args;
        for (auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ChildProcess() {
        close_input();
        if (pid_ > 0 && !exit_code_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool write(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(in_, data.data() + off, data.size() - off);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }
    bool write_line(const std::string& line) { return write(line + "\n"); }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // The next output line, or none at the end of output or after the time limit (a safety net
    // against a hanging test, not a measure).
    std::optional<std::string> read_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[65536];
            ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, size_t(n));
        }
    }

    // Reads lines until one contains `needle`; the lines read on the way are kept in `skipped`.
    std::optional<std::string> read_until(const std::string& needle, std::vector<std::string>* skipped = nullptr) {
        while (auto line = read_line()) {
            if (line->find(needle) != std::string::npos) return line;
            if (skipped) skipped->push_back(*line);
        }
        return std::nullopt;
    }

    pid_t pid() const { return pid_; }

    // Ends the child at once with SIGKILL, as a crash or a power cut would.
    void kill_now() {
        if (pid_ <= 0 || exit_code_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        exit_code_ = -1;
    }

    int wait() {
        if (!exit_code_) {
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return *exit_code_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<int> exit_code_;
};

}  // namespace vn::test
