// Runs a command-line tool from an argument list (no shell), its input from /dev/null, and waits for it
// at most a given time; a tool still running then is killed.
#pragma once
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vn::secure {

// The exit code, or -1 when the tool could not start, was killed, or ran past the limit. The files
// `handed` are the tool's descriptors 3, 4, ... in order (for "/dev/fd/3" arguments); nothing else of
// ours reaches it.
int run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::span<const int> handed = {});

// How the certificate store code starts its tools; tests wrap it to record what is started.
using ToolRunner = std::function<int(const std::vector<std::string>& argv, const std::vector<int>& handed)>;
ToolRunner default_tool_runner();

}  // namespace vn::secure
