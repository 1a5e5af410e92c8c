/*
 * Builds one system clock and one process runner, each on its first request, and gives later
 * callers the same shared object.
 */
#include "platform/env.h"

namespace vn::platform {

std::shared_ptr<const Clock> system_wall_clock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<ProcessRunner> system_process_runner() {
    static const std::shared_ptr<ProcessRunner> runner = std::make_shared<LinuxProcessRunner>();
    return runner;
}

}  // namespace vn::platform
