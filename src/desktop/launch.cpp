#include "desktop/launch.h"

namespace vn::desktop {

void bring_main_window_forward(platform::Shell& shell) {
    if (!shell.has_window("main")) return;
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
}

void classify_launch_arguments(platform::Shell&, const std::vector<std::string>&) {
    // The launch events (compose from "mailto:", message files, hand-over jobs) are not built yet:
    // every argument is dropped for now.
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string&) {
    bring_main_window_forward(shell);
    classify_launch_arguments(shell, args);
}

}  // namespace vn::desktop
