// The unread count on the launcher entry: "/app/badge" sends the launcher-entry signal, seen by dbus-monitor
// on a private bus of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "api/commands.h"
#include "common/runtime.h"
#include "desktop/desktop_ops.h"
#include "gate/gate.h"
#include "notification_server.h"
#include "platform/desktop_session.h"
#include "platform/fake_shell.h"
#include "state/state.h"

extern char** environ;

namespace vn {
namespace {

// dbus-monitor watching the launcher-entry signals, its output read as it comes.
class LauncherMonitor {
public:
    explicit LauncherMonitor(const std::string& address) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> args = {"dbus-monitor", "--address", address,
                                         "type='signal',interface='com.canonical.Unity.LauncherEntry'",
                                         "type='signal',member='NameOwnerChanged'"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "dbus-monitor", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~LauncherMonitor() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    // Reads until the output holds `text`, for at most 10 seconds of waiting for output.
    bool wait_for(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            out_.append(buf, size_t(n));
        }
        return true;
    }
    const std::string& output() const { return out_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

TEST(LauncherCount, TheBadgeCommandSendsTheCountOnTheBus) {
    test::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    test::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());

    LauncherMonitor monitor(bus.address());
    // dbus-monitor announces itself once it watches.
    ASSERT_TRUE(monitor.wait_for("NameLost")) << monitor.output();

    platform::FakeShell shell;
    shell.start();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = "https://varnelo-app-ui.localhost/mail";
    ASSERT_TRUE(shell.create_window(spec));
    auto state = std::make_shared<State>(Policies{}, nullptr);
    state->gate = std::make_shared<gate::Gate>();
    desktop::DesktopOpsParts parts;
    parts.session = std::make_shared<platform::LinuxDesktopSession>(platform::read_environment,
                                                                     std::make_shared<platform::LinuxProcessRunner>());
    install_desktop_hooks(*state, std::make_shared<desktop::DesktopOps>(shell, std::move(parts)));
    Runtime runtime{1, 1};
    auto answer = block_on(runtime, handle_app_command(state, "POST", "/app/badge", to_bytes(R"({"count":3})")));
    EXPECT_EQ(to_string(answer.body), R"({"ok":true})");

    // dbus-monitor prints a signal in pieces: wait for its last member, not its first.
    EXPECT_TRUE(monitor.wait_for("boolean true")) << monitor.output();
    const std::string& out = monitor.output();
    EXPECT_NE(out.find("member=Update"), std::string::npos) << out;
    EXPECT_NE(out.find("string \"application://com.varnelo.mail.desktop\""), std::string::npos) << out;
    EXPECT_NE(out.find("string \"count-visible\""), std::string::npos) << out;
    EXPECT_NE(out.find("int64 3"), std::string::npos) << out;

    // Later counts leave from the same connection, which stays on the bus between them.
    for (const char* body : {R"({"count":5})", R"({"count":0})"}) {
        answer = block_on(runtime, handle_app_command(state, "POST", "/app/badge", to_bytes(body)));
        EXPECT_EQ(to_string(answer.body), R"({"ok":true})");
    }
    EXPECT_TRUE(monitor.wait_for("boolean false")) << monitor.output();
    std::vector<std::string> senders;
    bool left_between = false;
    for (std::size_t at = out.find("signal time="); at != std::string::npos; at = out.find("signal time=", at + 1)) {
        std::string head = out.substr(at, out.find('\n', at) - at);
        if (head.find("member=Update") != std::string::npos) {
            auto from = head.find("sender=") + 7;
            senders.push_back(head.substr(from, head.find(' ', from) - from));
        } else if (head.find("member=NameOwnerChanged") != std::string::npos && !senders.empty() &&
                   out.find("member=Update", at) != std::string::npos) {
            left_between = true;
        }
    }
    ASSERT_EQ(senders.size(), 3u) << out;
    EXPECT_EQ(senders[1], senders[0]) << out;
    EXPECT_EQ(senders[2], senders[0]) << out;
    EXPECT_FALSE(left_between) << out;

    runtime.shutdown();
    shell.stop();
}

}  // namespace
}  // namespace vn
