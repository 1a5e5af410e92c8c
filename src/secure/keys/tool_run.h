// Runs a command-line tool from an argument list (no shell) through the runner of the Env it is handed,
// its input from /dev/null, and waits for it at most a given time on that Env's steady clock; a tool still
// running then is killed.
#pragma once
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "platform/env.h"

namespace vn::secure {

// The exit code, or -1 when the tool could not start, was killed, or ran past the limit. The files
// `handed` are the tool's descriptors 3, 4, ... in order (for "/dev/fd/3" arguments); nothing else of
// ours reaches it.
int run_tool(const platform::Env& env, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
             std::span<const int> handed = {});

}  // namespace vn::secure
