// The window rules the backends share, run on the test shell and on the pipe shell alike: the codes of
// their window operations, handlers that go with their window, and the end with the last window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_shell.h"
#include "platform/pipe_shell.h"

namespace vn::platform {
namespace {

// A backend with its loop running on a thread of its own.
struct RulesBackend {
    virtual ~RulesBackend() = default;
    virtual Shell& shell() = 0;
    // The loop's exit code once it has ended by itself.
    virtual int wait_end() = 0;
};

struct FakeRulesBackend : RulesBackend {
    FakeShell fake;
    FakeRulesBackend() { fake.start(); }
    Shell& shell() override { return fake; }
    int wait_end() override {
        fake.wait_idle();
        return fake.stop(99);
    }
};

// The driver's side writes nothing and reads every line until the program's output ends.
struct PipeRulesBackend : RulesBackend {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    std::unique_ptr<PipeShell> pipe;
    std::future<int> code;
    std::thread drain;
    std::string written;

    PipeRulesBackend() {
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        PipeShell::Options o;
        o.in_fd = in[0];
        o.out_fd = out[1];
        pipe = std::make_unique<PipeShell>(o);
        std::promise<void> ready;
        auto started = ready.get_future();
        code = std::async(std::launch::async, [this, ready = std::move(ready)]() mutable {
            return pipe->run([&] { ready.set_value(); });
        });
        started.wait();
        drain = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) written.append(buf, size_t(n));
        });
    }
    ~PipeRulesBackend() override {
        if (in[1] >= 0) close(in[1]);
        if (code.valid()) code.wait();
        pipe.reset();
        close(out[1]);
        if (drain.joinable()) drain.join();
        for (int fd : {in[0], out[0]}) close(fd);
    }
    Shell& shell() override { return *pipe; }
    int wait_end() override { return code.get(); }
};

WindowSpec rules_spec(const std::string& label) {
    WindowSpec s;
    s.label = label;
    s.url = "https://varnelo-app-ui.localhost/mail";
    return s;
}

std::string rules_code_of(const Status& status) { return status ? "ok" : status.error().code; }

struct RuleCase {
    const char* what;
    std::function<Status(Shell&)> op;
    const char* code;
};

const std::vector<RuleCase>& rule_cases() {
    static const std::vector<RuleCase> all{
        {"create", [](Shell& s) { return s.create_window(rules_spec("main")); }, "ok"},
        {"create a taken label", [](Shell& s) { return s.create_window(rules_spec("main")); }, "window_exists"},
        {"create without a label", [](Shell& s) { return s.create_window(rules_spec("")); }, "bad_label"},
        {"show", [](Shell& s) { return s.show_window("nirgends"); }, "not_found"},
        {"hide", [](Shell& s) { return s.hide_window("nirgends"); }, "not_found"},
        {"unminimize", [](Shell& s) { return s.unminimize_window("nirgends"); }, "not_found"},
        {"focus", [](Shell& s) { return s.focus_window("nirgends"); }, "not_found"},
        {"close", [](Shell& s) { return s.close_window("nirgends"); }, "not_found"},
        {"title", [](Shell& s) { return s.set_window_title("nirgends", "x"); }, "not_found"},
        {"badge", [](Shell& s) { return s.set_badge("nirgends", 2u); }, "not_found"},
        {"navigate", [](Shell& s) { return s.navigate("nirgends", "about:blank"); }, "not_found"},
        {"eval", [](Shell& s) { return s.eval_script("nirgends", "1"); }, "not_found"},
        {"delete cookie", [](Shell& s) { return s.delete_cookie("nirgends", Cookie{}); }, "not_found"},
        {"clear", [](Shell& s) { return s.clear_browsing_data("nirgends"); }, "not_found"},
        {"cookies", [](Shell& s) -> Status {
             auto read = s.get_cookies("nirgends", "https://varnelo-app-ui.localhost/");
             if (!read) return std::unexpected(read.error());
             return ok();
         }, "not_found"},
        {"tooltip without a tray", [](Shell& s) { return s.set_tray_tooltip("vn", "x"); }, "not_found"},
        {"title of main", [](Shell& s) { return s.set_window_title("main", "Varnelo Mail"); }, "ok"},
        {"navigate main", [](Shell& s) { return s.navigate("main", "https://varnelo-app-ui.localhost/start"); }, "ok"},
    };
    return all;
}

void check_rules(RulesBackend& backend) {
    Shell& shell = backend.shell();
    for (const RuleCase& c : rule_cases()) EXPECT_EQ(rules_code_of(c.op(shell)), c.code) << c.what;
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(shell.window_url("main"), "https://varnelo-app-ui.localhost/start");
    EXPECT_FALSE(shell.window_url("nirgends"));

    // A window's handler hears once that it is gone, and goes with it: a new window of the same label
    // starts without it.
    auto gone = std::make_shared<std::atomic<int>>(0);
    shell.set_window_event_handler("neben", [gone](const WindowEvent& event, WindowEventContext&) {
        if (event.kind == WindowEventKind::destroyed) ++*gone;
    });
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(shell.create_window(rules_spec("neben")));
        EXPECT_TRUE(shell.has_window("neben"));
        ASSERT_TRUE(shell.close_window("neben"));
        EXPECT_FALSE(shell.has_window("neben"));
    }
    EXPECT_EQ(*gone, 1);

    // The loop ends by itself with the last window, with code 0.
    ASSERT_TRUE(shell.close_window("main"));
    EXPECT_EQ(backend.wait_end(), 0);
}

TEST(ShellWindowRules, TheTestShellKeepsThem) {
    FakeRulesBackend backend;
    check_rules(backend);
}

TEST(ShellWindowRules, ThePipeShellKeepsThem) {
    PipeRulesBackend backend;
    check_rules(backend);
}

}  // namespace
}  // namespace vn::platform
