// What the program takes from its surroundings while it runs: the wall clock, the monotonic time that
// limits and waits run on, the environment's variables and the starting of other programs. Start-up
// makes one and hands it down (the gateway's options, State, the updater's setup); a test hands its own
// (a clock it moves, variables it names, a runner that records) instead of changing the process's.
#pragma once
#include <memory>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/steady_clock.h"

namespace vn::platform {

// The system's wall clock, shared.
std::shared_ptr<const Clock> system_wall_clock();
// The system's process runner (LinuxProcessRunner), shared.
std::shared_ptr<ProcessRunner> system_process_runner();

// Default-constructed: the system's own.
struct Env {
    std::shared_ptr<const Clock> clock = system_wall_clock();
    std::shared_ptr<const SteadyClock> steady = system_steady_clock();
    EnvReader variables = read_environment;
    std::shared_ptr<ProcessRunner> processes = system_process_runner();
};

}  // namespace vn::platform
