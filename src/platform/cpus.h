// How many CPUs this process may keep busy: those its affinity mask allows, fewer where the cgroup's CPU
// quota (v2 "cpu.max", v1 "cpu.cfs_quota_us" over "cpu.cfs_period_us") grants less time. Loops and
// thread pools are sized by it, not by the CPUs the machine has online.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace vn::platform {

// At least 1.
unsigned usable_cpus();

// The same, with the cgroup files read below `cgroup_root` (the mount point, "/sys/fs/cgroup") and the
// process's own cgroup lines (the text of /proc/self/cgroup).
unsigned usable_cpus(const std::filesystem::path& cgroup_root, std::string_view self_cgroup);

// CPUs a quota grants, rounded up: none for no limit ("max", -1) or unreadable text.
std::optional<unsigned> quota_cpus(std::string_view quota, std::string_view period);

}  // namespace vn::platform
