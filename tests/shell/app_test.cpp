// The setup step and bringing window "main" forward, on the in-memory shell.
#include <gtest/gtest.h>

#include "desktop/launch.h"
#include "platform/fake_shell.h"
#include "shell/startup.h"
#include "testkit.h"

namespace vn {
namespace {

using platform::FakeShell;

// The setup step opens its store in the data folder: keep it, and the registry hive, out of the home.
struct PrivateFolders {
    // The folder stands first because both variables take their paths from it while they are
    // built. Members are destroyed in reverse order, so the variables are put back before the
    // folder object goes.
    test::TempDir dir;
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
};

TEST(SetupApp, CreatesTheMainWindowAndFocusesIt) {
    PrivateFolders folders;
    FakeShell shell;
    shell.start();
    ASSERT_TRUE(shell.call_on_main([&] { return shell::setup_app(shell, {"/usr/bin/varnelo-mail"}); }));
    auto w = shell.window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.url, "https://varnelo-app-ui.localhost/mail");
    EXPECT_EQ(w->title, "Varnelo Mail");
    EXPECT_EQ(w->spec.size, (platform::Size{1360, 860}));
    EXPECT_EQ(w->spec.min_size, (platform::Size{420, 600}));
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);
    // The whole list is compared, so order counts: the tray comes before the window and the focus
    // last. An extra shell call would also fail here.
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"tray", "create main", "focus main"}));
}

TEST(SetupApp, MinimizedAnywhereInTheListKeepsTheWindowHidden) {
    PrivateFolders folders;
    for (auto args : std::vector<std::vector<std::string>>{{"prog", "--minimized"}, {"prog", "--minimized", "--mapi"}}) {
        // A fresh shell for each argument list, since the recorded actions are compared from the
        // very first one. The switch is tried as the last argument and with another one after it.
        FakeShell shell;
        shell.start();
        ASSERT_TRUE(shell.call_on_main([&] { return shell::setup_app(shell, args); }));
        EXPECT_FALSE(shell.window("main")->visible);
        EXPECT_EQ(shell.actions(), (std::vector<std::string>{"tray", "create main", "hide main"}));
    }
    {
        // A link to compose is handed over last and wants the window: the page is woken and it comes forward.
        FakeShell shell;
        shell.start();
        ASSERT_TRUE(shell.call_on_main([&] { return shell::setup_app(shell, {"prog", "--minimized", "mailto:a@b.example"}); }));
        EXPECT_TRUE(shell.window("main")->visible);
        // The switch is still obeyed first, which is why "hide main" stays in the list. The link
        // then runs a script in the page before the three steps that bring the window forward.
        EXPECT_EQ(shell.actions(), (std::vector<std::string>{"tray", "create main", "hide main", "eval main", "show main",
                                                             "unminimize main", "focus main"}));
    }
    // Only the exact switch counts.
    FakeShell shell;
    shell.start();
    ASSERT_TRUE(shell.call_on_main([&] { return shell::setup_app(shell, {"prog", "--MINIMIZED", "--minimized=1"}); }));
    EXPECT_TRUE(shell.window("main")->visible);
}

TEST(SetupApp, AWindowThatCannotBeCreatedIsAnError) {
    PrivateFolders folders;
    FakeShell shell;
    shell.set_failing("create");
    shell.start();
    EXPECT_FALSE(shell.call_on_main([&] { return shell::setup_app(shell, {"prog"}); }));
}

TEST(BringForward, ShowsUnminimizesAndFocusesInOrderIgnoringFailures) {
    FakeShell shell;
    shell.start();
    desktop::bring_main_window_forward(shell);
    EXPECT_TRUE(shell.actions().empty()) << "no window main: nothing happens";

    platform::WindowSpec spec;
    spec.label = "main";
    spec.visible = false;
    ASSERT_TRUE(shell.create_window(spec));
    shell.set_failing("show");
    shell.set_failing("unminimize");
    // The fake records a call even when it is set to fail, so the list shows that a failed show or
    // unminimize does not stop the steps after it.
    desktop::bring_main_window_forward(shell);
    EXPECT_EQ(shell.actions(), (std::vector<std::string>{"create main", "show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(shell.window("main")->focused);

    // Only show works again; unminimize still fails. The window was created hidden and its first
    // show failed, so being visible below can come only from the second instance's call.
    shell.set_failing("show", false);
    shell.call_on_main([&] { desktop::on_second_instance(shell, {"prog", "mailto:a@b.example"}, "/home/u"); });
    EXPECT_TRUE(shell.window("main")->visible);
}

}  // namespace
}  // namespace vn
