#include "platform/cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/white_space.h"

namespace vn::platform {

namespace {

// The CPUs the affinity mask allows; the online count where the mask cannot be read.
unsigned affinity_cpus() {
    // Masks of machines with more CPUs than one set holds are asked in larger sets.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n > 0 ? unsigned(n) : 1u;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
    text = trim_white_space(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The cgroup paths of the process: the v2 one ("0::/path") and the v1 one of the cpu controller.
struct OwnGroups {
    std::optional<std::string> unified, cpu;
};
OwnGroups own_groups(std::string_view self_cgroup) {
    OwnGroups groups;
    std::istringstream lines{std::string(self_cgroup)};
    for (std::string line; std::getline(lines, line);) {
        auto first = line.find(':');
        auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) groups.unified = path;
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');)
            if (name == "cpu") groups.cpu = path;
    }
    return groups;
}

// The tightest quota on the way from the group up to the root: a parent's limit holds for its children.
std::optional<unsigned> tightest_quota(const std::filesystem::path& mount, const std::string& group, bool unified) {
    std::optional<unsigned> least;
    std::filesystem::path relative = std::filesystem::path(group).relative_path();
    for (;;) {
        const auto folder = mount / relative;
        std::optional<unsigned> here;
        if (unified) {
            if (auto line = first_line(folder / "cpu.max")) {
                auto blank = line->find(' ');
                if (blank != std::string::npos) here = quota_cpus(line->substr(0, blank), line->substr(blank + 1));
            }
        } else {
            auto quota = first_line(folder / "cpu.cfs_quota_us");
            auto period = first_line(folder / "cpu.cfs_period_us");
            if (quota && period) here = quota_cpus(*quota, *period);
        }
        if (here) least = least ? std::min(*least, *here) : *here;
        if (relative.empty()) break;
        relative = relative.parent_path();
    }
    return least;
}

}  // namespace

std::optional<unsigned> quota_cpus(std::string_view quota, std::string_view period) {
    auto q = whole_number(quota), p = whole_number(period);
    if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
    return unsigned(std::max<std::int64_t>(1, (*q + *p - 1) / *p));
}

unsigned usable_cpus(const std::filesystem::path& cgroup_root, std::string_view self_cgroup) {
    unsigned cpus = affinity_cpus();
    OwnGroups groups = own_groups(self_cgroup);
    std::optional<unsigned> quota;
    // A v1 cpu controller, where one is mounted, holds the quota; else the unified tree does.
    if (groups.cpu && std::filesystem::exists(cgroup_root / "cpu")) quota = tightest_quota(cgroup_root / "cpu", *groups.cpu, false);
    else if (groups.unified) quota = tightest_quota(cgroup_root, *groups.unified, true);
    if (quota) cpus = std::min(cpus, *quota);
    return std::max(1u, cpus);
}

unsigned usable_cpus() {
    std::ifstream in("/proc/self/cgroup");
    std::stringstream text;
    text << in.rdbuf();
    return usable_cpus("/sys/fs/cgroup", text.str());
}

}  // namespace vn::platform
