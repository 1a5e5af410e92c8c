// The CPUs the process may use: its affinity mask as the kernel keeps it, and the cgroup's CPU quota; the
// run time sizes its loops and blocking threads by that count.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "common/runtime.h"
#include "platform/cpus.h"
#include "testkit.h"

namespace vn::platform {
namespace {

// The count a thread bound to the CPUs `allowed` finds (affinity is per thread, and the new thread's own).
unsigned cpus_when_bound_to(const std::vector<int>& allowed, const std::filesystem::path& root, const std::string& self) {
    unsigned found = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : allowed) CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return;
        found = usable_cpus(root, self);
    }).join();
    return found;
}

void put_cgroup_file(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    test::write_file(file, text);
}

// CPUs this process may run on now, for the cases that bind to one of them.
std::vector<int> allowed_now() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

TEST(UsableCpus, TheAffinityMaskLimitsTheCount) {
    auto cpus = allowed_now();
    ASSERT_FALSE(cpus.empty());
    test::TempDir none;
    EXPECT_EQ(cpus_when_bound_to({cpus[0]}, none.path(), ""), 1u);
    if (cpus.size() >= 2) {
        EXPECT_EQ(cpus_when_bound_to({cpus[0], cpus[1]}, none.path(), ""), 2u);
    }
    EXPECT_EQ(usable_cpus(none.path(), ""), unsigned(cpus.size()));
    EXPECT_GE(usable_cpus(), 1u);
    EXPECT_LE(usable_cpus(), unsigned(cpus.size()));
}

TEST(UsableCpus, TheCgroupsQuotaLimitsTheCountWhereItIsTighter) {
    auto cpus = allowed_now();
    ASSERT_GE(cpus.size(), 1u);
    const unsigned all = unsigned(cpus.size());
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // below the cgroup root
        std::string self;
        unsigned expected;
    };
    const Case cases[] = {
        {"v2 without a limit", {{"app/cpu.max", "max 100000\n"}}, "0::/app\n", all},
        {"v2 one and a half CPUs", {{"app/cpu.max", "150000 100000\n"}}, "0::/app\n", std::min(all, 2u)},
        {"v2 a parent's half CPU", {{"cpu.max", "max 100000\n"}, {"box/cpu.max", "50000 100000\n"}, {"box/app/cpu.max", "400000 100000\n"}},
         "0::/box/app\n", 1u},
        {"v1 without a limit", {{"cpu/app/cpu.cfs_quota_us", "-1\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}},
         "3:cpuset:/\n1:cpu,cpuacct:/app\n0::/\n", all},
        {"v1 one CPU", {{"cpu/app/cpu.cfs_quota_us", "100000\n"}, {"cpu/app/cpu.cfs_period_us", "100000\n"}},
         "1:cpu,cpuacct:/app\n0::/\n", 1u},
        {"unreadable quota", {{"app/cpu.max", "viel 100000\n"}}, "0::/app\n", all},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        for (const auto& [file, text] : c.files) put_cgroup_file(root / file, text);
        EXPECT_EQ(usable_cpus(root.path(), c.self), c.expected) << c.what;
    }
    // A quota and a mask together: the smaller wins.
    test::TempDir root;
    put_cgroup_file(root / "app/cpu.max", "800000 100000\n");
    EXPECT_EQ(cpus_when_bound_to({cpus[0]}, root.path(), "0::/app\n"), 1u);
}

TEST(UsableCpus, TheRunTimeIsSizedByTheCount) {
    const struct {
        unsigned cpus, loops, blocking;
    } cases[] = {{1, 2, 4}, {2, 2, 4}, {3, 3, 6}, {4, 4, 8}, {64, 4, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::loops_for(c.cpus), c.loops) << c.cpus;
        EXPECT_EQ(Runtime::blocking_threads_for(c.cpus), c.blocking) << c.cpus;
    }
    Runtime sized(Runtime::loops_for(1), Runtime::blocking_threads_for(1));
    EXPECT_EQ(sized.loops(), 2u);
}

}  // namespace
}  // namespace vn::platform
