// Hands a web address to the user's browser. Backends: MemoryLauncher (tests) and LinuxLauncher (xdg-open,
// with "gio open" as the second way).
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vn::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Opens the URL with the desktop's default handler; fails when that handler could not open it. May block
    // until the handler is done: call it on a thread of its own.
    virtual Status open_default(const std::string& url) = 0;
    // The second way, for when the default one failed.
    virtual Status open_fallback(const std::string& url) = 0;
    // Called as a link is queued to be opened later on another thread; what it returns is kept until
    // opening it is done. The pipe launcher holds the shell's end with it, so that its line is written.
    virtual std::shared_ptr<void> hold_until_opened() { return nullptr; }
};

class MemoryLauncher final : public Launcher {
public:
    struct Call {
        bool fallback = false;
        std::string url;
        bool operator==(const Call&) const = default;
    };
    Status open_default(const std::string& url) override;
    Status open_fallback(const std::string& url) override;

    void set_default_fails(bool fails);
    std::vector<Call> calls() const;
    // Blocks until at least n calls were made or the timeout passed; true when they were.
    bool wait_calls(size_t n, int timeout_ms = 5000) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    bool default_fails_ = false;
};

// Starts the opener programs directly (no shell), the URL as their one last argument, their standard input and
// output on /dev/null (the pipe shell speaks on our standard output), no descriptor of ours inherited, and
// waits for them, so that no child is left unreaped.
class LinuxLauncher final : public Launcher {
public:
    struct Options {
        std::vector<std::string> default_command{"xdg-open"};
        std::vector<std::string> fallback_command{"gio", "open"};
        // Where the programs are looked for, and the children's PATH. None: this process's PATH.
        std::optional<std::string> path;
    };
    LinuxLauncher();
    explicit LinuxLauncher(Options options);

    Status open_default(const std::string& url) override;
    Status open_fallback(const std::string& url) override;

private:
    Status run(const std::vector<std::string>& command, const std::string& url) const;
    Options options_;
};

// Starts argv (argv[0] looked up in `path` unless it holds a "/") with PATH set to `path` in its environment,
// and waits for it. Result: its exit status, or -1 when a signal ended it.
Result<int> spawn_and_wait(const std::vector<std::string>& argv, const std::string& path);

}  // namespace vn::platform
