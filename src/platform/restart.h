// Starting the program anew once it has ended, as an installed update asks: the request is kept until the
// shell's run has ended and let go of what it held (the instance lock, the store, the windows); then the
// program's file replaces this process with the arguments it was started with and the user's own file
// creation mask. When that start fails, the request's way back puts the old program in place and the old
// program starts instead.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace vn::platform {

struct RestartRequest {
    std::filesystem::path program;
    // Undoes the install, so that the program's old file is back where `program` is; empty: none.
    std::function<Status()> way_back;
    // Told to the new program in its environment (name, value): what it may clean up once it runs.
    std::optional<std::pair<std::string, std::string>> hand_on;
    // Kept until the new program has replaced this process (a lock on the install, released by the exec).
    std::shared_ptr<void> held;
};

// The program to start once the event loop has ended; a later request replaces an earlier one.
void request_restart(RestartRequest request);
std::optional<RestartRequest> restart_request();

// Replaces this process with `program`, given argv[1..argc) of this start, under the user's file creation
// mask (make_created_files_private); returns only when that failed.
Status exec_program(const std::filesystem::path& program, int argc, char** argv);

// Carries out a restart request: the new program, else (after its way back) the old one again. Returns
// only when neither could start.
Status exec_restart(const RestartRequest& request, int argc, char** argv);

}  // namespace vn::platform
