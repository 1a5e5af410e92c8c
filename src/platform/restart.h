// Starting the program anew once it has ended, as an installed update asks: the request is kept until the
// shell's run has ended and let go of what it held (the instance lock, the store, the windows); then the
// program's file replaces this process with the arguments it was started with.
#pragma once
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace vn::platform {

// The program to start once the event loop has ended; a later request replaces an earlier one.
void request_restart(std::filesystem::path program);
std::optional<std::filesystem::path> restart_request();

// Replaces this process with `program`, given argv[1..argc) of this start; returns only when that failed.
Status exec_program(const std::filesystem::path& program, int argc, char** argv);

}  // namespace vn::platform
