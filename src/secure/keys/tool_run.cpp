/*
 * Fills one process description from the arguments and waits for its end; a failed start and a
 * timeout both become -1, so a caller need only test for zero.
 */
#include "secure/keys/tool_run.h"

namespace vn::secure {

int run_tool(const platform::Env& env, const std::vector<std::string>& argv, std::chrono::milliseconds limit,
             std::span<const int> handed) {
    platform::ProcessSpec spec;
    spec.argv = argv;
    spec.handed.assign(handed.begin(), handed.end());
    spec.close_others = true;
    spec.out = platform::ProcessSpec::Out::inherit;
    spec.limit = limit;
    spec.clock = env.steady;
    auto ended = env.processes->run_spec(spec);
    if (!ended || ended->timed_out) return -1;
    return ended->exit_code;
}

}  // namespace vn::secure
