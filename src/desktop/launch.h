// Start arguments of this and of later starts: bringing window "main" forward and handing the
// arguments of a second start on to the launch handling.
#pragma once
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vn::desktop {

// Shows, unminimizes and focuses window "main", in this order; each failure is ignored. Nothing
// happens when there is no such window.
void bring_main_window_forward(platform::Shell& shell);

// Turns start arguments into events for the interface.
void classify_launch_arguments(platform::Shell& shell, const std::vector<std::string>& args);

// A later start handed its arguments over (main thread). The working folder is not used.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vn::desktop
