// Assembles and runs the program: shell backend, single instance, scheme, setup, event loop.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/shell.h"

namespace vn::shell {

// Makes the desktop shell backend with the windows' icon. The program's entry passes the GTK shell module's
// loader, so that only a start that takes the desktop shell loads the desktop libraries.
using DesktopShellFactory =
    std::function<Result<platform::ShellPtr>(const std::optional<platform::RgbaImage>& window_icon)>;

// The backend: the one "--shell=" names ("gtk" or "pipe"), else the desktop one when a display is there
// and the pipe otherwise. Any other name is an error.
Result<std::string> choose_backend(const std::optional<std::string>& requested, bool display);

// The command line: the shell option taken out, the rest kept for the launch handling (the program's path
// first). Help, version and an unknown shell end the start before anything runs; a switch that is not
// known is dropped (named in `dropped`) and the arguments after it are kept. "--" ends the switches.
struct CommandLine {
    enum class Action { start, help, version, usage_error };
    Action action = Action::start;
    std::optional<std::string> shell;
    std::vector<std::string> args;
    std::string error;  // for usage_error
    std::vector<std::string> dropped;  // what was left out, one line each for standard error
};
CommandLine parse_command_line(const std::vector<std::string>& argv);
std::string usage_text(const std::string& program);

int run(int argc, char** argv, DesktopShellFactory desktop = {});

}  // namespace vn::shell
