#include "secure/keys/tool_run.h"

#include "platform/process.h"

namespace vn::secure {

namespace {

constexpr std::chrono::seconds kToolLimit{60};

}  // namespace

int run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::span<const int> handed) {
    platform::ProcessSpec spec;
    spec.argv = argv;
    spec.handed.assign(handed.begin(), handed.end());
    spec.close_others = true;
    spec.out = platform::ProcessSpec::Out::inherit;
    spec.limit = limit;
    auto ended = platform::run_process(spec);
    if (!ended || ended->timed_out) return -1;
    return ended->exit_code;
}

ToolRunner default_tool_runner() {
    return [](const std::vector<std::string>& argv, const std::vector<int>& handed) {
        return run_tool(argv, kToolLimit, handed);
    };
}

}  // namespace vn::secure
