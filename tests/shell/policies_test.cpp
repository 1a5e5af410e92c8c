/*
 * Checks how policy values from the user's and the machine's registry hives become one set of
 * settings, and how those become a cache limit, a server address, an update channel and a switch
 * for updates. Most tests fill an in-memory registry, read it with read_policies and compare the
 * result. The installation tests go through load_policies, which also asks a probe for environment
 * and program path and switches updates off for a machine-wide installation. The last test uses
 * the real process and hive files on disk.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/registry_read.h"
#include "shell/policies.h"
#include "testkit.h"

using namespace vn;
using namespace vn::platform;
using namespace vn::shell;

namespace {

// One value to store below the policy key; the root decides whether it counts as the user's or the
// machine's.
struct Put {
    RegRoot root;
    const char* name;
    RegValue value;
};

std::unique_ptr<MemoryRegistry> with_policies(const std::vector<Put>& puts) {
    auto reg = std::make_unique<MemoryRegistry>();
    for (const auto& p : puts) {
        // The key is created again for each value, so creating a key that exists has to keep the
        // values already in it. Tests that put several values under one root rely on this.
        auto key = reg->create_key(p.root, kPolicyKey, KEY_ALL_ACCESS);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(key && reg->set_value(*key, p.name, p.value));
    }
    return reg;
}

constexpr RegRoot CU = RegRoot::current_user;
constexpr RegRoot LM = RegRoot::local_machine;

}  // namespace

TEST(Policies, DefaultsWithoutKeys) {
    MemoryRegistry reg;
    Policies p = read_policies(reg);
    EXPECT_FALSE(p.server_url);
    EXPECT_FALSE(p.update_channel);
    EXPECT_FALSE(p.cache_max_mb);
    EXPECT_FALSE(p.disable_updates);
    EXPECT_FALSE(p.block_private_accounts);
    EXPECT_FALSE(p.disable_gpu);
}

TEST(Policies, UserThenMachineTypesAndSizes) {
    struct Case {
        const char* what;
        std::vector<Put> puts;
        bool updates_off;
    };
    // A machine value replaces the user's only if it is usable. With user 1 and machine 0 updates
    // stay on; with user 1 and a machine value of two bytes, the user's 1 stands. A number has to
    // be four bytes in either byte order, and just 1 means on: 2 counts as off, and the text "1"
    // is ignored.
    const Case cases[] = {
        {"user 1, machine 0: machine wins", {{CU, "DisableUpdates", reg_dword(1)}, {LM, "DisableUpdates", reg_dword(0)}}, false},
        {"user 1, machine none", {{CU, "DisableUpdates", reg_dword(1)}}, true},
        {"user 0, machine 1", {{CU, "DisableUpdates", reg_dword(0)}, {LM, "DisableUpdates", reg_dword(1)}}, true},
        {"2 is not on", {{CU, "DisableUpdates", reg_dword(2)}}, false},
        {"text 1 ignored", {{CU, "DisableUpdates", reg_sz("1")}}, false},
        {"big endian 1", {{CU, "DisableUpdates", reg_dword_big_endian(1)}}, true},
        {"two bytes ignored", {{CU, "DisableUpdates", {REG_DWORD, {1, 0}}}}, false},
        {"machine of wrong size leaves the user's", {{CU, "DisableUpdates", reg_dword(1)}, {LM, "DisableUpdates", {REG_DWORD, {0, 0}}}}, true},
        {"machine text leaves the user's", {{CU, "DisableUpdates", reg_dword(1)}, {LM, "DisableUpdates", reg_sz("0")}}, true},
        {"value names without case", {{LM, "disableupdates", reg_dword(1)}}, true},
    };
    for (const auto& c : cases) {
        auto reg = with_policies(c.puts);
        EXPECT_EQ(read_policies(*reg).disable_updates, c.updates_off) << c.what;
    }

    // Every value, and the machine's text winning over the user's.
    auto reg = with_policies({{CU, "ServerUrl", reg_sz("https://user.example")},
                              {LM, "ServerUrl", reg_expand_sz("https://machine.example/")},
                              {CU, "UpdateChannel", reg_multi_sz({"early"})},
                              {LM, "BlockPrivateAccounts", reg_dword(1)},
                              {CU, "DisableGpu", reg_dword_big_endian(1)},
                              {LM, "CacheMaxMb", reg_dword(4096)}});
    // Plain, expandable and multi-string values are all taken as text; the list with the single
    // entry "early" reads as "early".
    Policies p = read_policies(*reg);
    EXPECT_EQ(p.server_url, "https://machine.example/");
    EXPECT_EQ(p.update_channel, "early");
    EXPECT_TRUE(p.block_private_accounts);
    EXPECT_TRUE(p.disable_gpu);
    EXPECT_EQ(p.cache_max_mb, 4096u);
    // No DisableUpdates was stored, so the other switches being on must not spill over into it.
    EXPECT_FALSE(p.disable_updates);
}

TEST(Policies, CacheLimit) {
    struct Case { std::optional<std::uint32_t> mb; std::uint64_t bytes; };
    // No value gives 512 MiB, which is 536870912 bytes. Numbers below 50 are raised to 50 MiB, so
    // 0 and 10 both give 52428800, while 51 is the first to count as it stands. The largest number
    // needs 52 bits once turned into bytes, so the product has to be formed in 64 bits.
    for (const auto& c : {Case{std::nullopt, 536870912}, Case{0, 52428800}, Case{10, 52428800}, Case{50, 52428800},
                          Case{51, 51ull * 1048576}, Case{1024, 1073741824}, Case{4096, 4ull << 30},
                          Case{0xFFFFFFFF, 0xFFFFFFFFull << 20}})
        EXPECT_EQ(cache_limit_bytes(c.mb), c.bytes) << (c.mb ? *c.mb : -1);

    // A stored 0 is a value, not a missing one: it has to come out as the 50 MiB minimum and not
    // as the 512 MiB default.
    auto reg = with_policies({{CU, "CacheMaxMb", reg_dword(0)}});
    EXPECT_EQ(cache_limit_bytes(read_policies(*reg).cache_max_mb), 52428800u);
}

TEST(Policies, ServerUrlCountsOnlyAsHttpsWithHost) {
    struct Case { const char* text; bool counts; };
    // What counts is the scheme https, in upper or lower case, with a host after it. A port and a
    // path are allowed, but a blank inside the host spoils the address.
    const Case cases[] = {
        {"https://mail.example", true},
        {"https://mail.example:8443/base", true},
        {"HTTPS://Mail.Example/", true},
        {"http://mail.example", false},
        {"https://", false},
        {"https:///path", true},  // the URL rules take "path" as the host here
        {"mail.example", false},
        {"/relative", false},
        {"", false},
        {"ftp://mail.example", false},
        {"https://exa mple.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server_url_counts(c.text), c.counts) << c.text;
        // The same text is sent through the registry as well, so that the bare check, the policy
        // read and the parsed address agree on every row.
        auto reg = with_policies({{LM, "ServerUrl", reg_sz(c.text)}});
        Policies p = read_policies(*reg);
        EXPECT_EQ(p.server_url.has_value(), c.counts) << c.text;
        EXPECT_EQ(managed_server_url(p).has_value(), c.counts) << c.text;
    }
    // A machine value that does not count is not replaced by the user's: the policy read it, so it is absent.
    auto reg = with_policies({{CU, "ServerUrl", reg_sz("https://user.example")}, {LM, "ServerUrl", reg_sz("http://m.example")}});
    EXPECT_FALSE(read_policies(*reg).server_url);
    auto fixed = with_policies({{CU, "ServerUrl", reg_sz("https://Mail.Example")}});
    ASSERT_TRUE(managed_server_url(read_policies(*fixed)));
    // The origin has its host in lower case and carries no trailing slash, whatever the spelling
    // in the policy.
    EXPECT_EQ(managed_server_url(read_policies(*fixed))->origin(), "https://mail.example");
}

TEST(Policies, ChannelWords) {
    struct Case { const char* text; std::optional<std::string> channel; };
    // The words compare without regard to case but are not trimmed, so " early" is unknown. The
    // results are other words than the input: "stable" gives "stabil", yet "stabil" itself is not
    // accepted as a policy.
    for (const auto& c : {Case{"stable", "stabil"}, Case{"STABLE", "stabil"}, Case{"early", "vorab"},
                          Case{"EARLY", "vorab"}, Case{"Early", "vorab"}, Case{" early", std::nullopt},
                          Case{"stabil", std::nullopt}, Case{"beta", std::nullopt}, Case{"", std::nullopt}}) {
        auto reg = with_policies({{CU, "UpdateChannel", reg_sz(c.text)}});
        EXPECT_EQ(policy_update_channel(read_policies(*reg)), c.channel) << c.text;
    }
    EXPECT_EQ(policy_update_channel(Policies{}), std::nullopt);
}

namespace {

// Both lambdas hold copies of the arguments, because the probe is used after this function has
// returned. A variable not in the map reads as unset, which differs from one set to an empty text.
InstallProbe probe(std::map<std::string, std::string> env, std::string program) {
    InstallProbe p;
    p.read_env_var = [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    p.program_path = [program] { return program; };
    return p;
}

std::unique_ptr<MemoryRegistry> with_install_location(const std::string& location) {
    auto reg = std::make_unique<MemoryRegistry>();
    auto key = reg->create_key(LM, kUninstallKey, KEY_ALL_ACCESS);
    // An empty location is still written, so the rows with "" test a value that exists but is
    // empty.
    EXPECT_TRUE(key && reg->set_value(*key, "InstallLocation", reg_sz(location)));
    return reg;
}

}  // namespace

TEST(Policies, MachineWideInstallation) {
    const std::string exe = "C:\\Program Files\\Varnelo Mail\\varnelo-mail.exe";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string program;
        std::string install_location;
        bool machine_wide;
    };
    // The program must lie below one of the program folders or the install location, compared by
    // whole folder names and, for Windows paths, without regard to case. "C:\Program" is a textual
    // start of the program path but not a parent folder, so it does not count. Quotes and a
    // trailing backslash are dropped first. Blank values are skipped, and without a program path
    // the answer is no.
    const Case cases[] = {
        {"ProgramFiles with trailing backslash", {{"ProgramFiles", "C:\\Program Files\\"}}, exe, "", true},
        {"ProgramW6432", {{"ProgramW6432", "C:\\Program Files"}}, exe, "", true},
        {"ProgramFiles(x86)", {{"ProgramFiles(x86)", "C:\\Program Files"}}, exe, "", true},
        {"only the first word", {{"ProgramFiles", "C:\\Program"}}, exe, "", false},
        {"blanks only", {{"ProgramFiles", "   "}, {"ProgramW6432", ""}}, exe, "", false},
        {"user folder", {{"ProgramFiles", "C:\\Program Files"}}, "C:\\Users\\u\\AppData\\Local\\Varnelo\\v.exe", "", false},
        {"install location in other case", {}, exe, "c:\\PROGRAM FILES\\varnelo mail", true},
        {"install location quoted", {}, exe, "\"C:\\Program Files\\Varnelo Mail\\\"", true},
        {"no program path", {{"ProgramFiles", "C:\\Program Files"}}, "", "C:\\Program Files", false},
        {"Linux: installed below /opt", {}, "/opt/varnelo-mail/varnelo-mail", "/opt/varnelo-mail", true},
        {"Linux: user build", {}, "/home/u/src/build/varnelo-mail", "/opt/varnelo-mail", false},
        {"nothing", {}, exe, "", false},
    };
    for (const auto& c : cases) {
        auto reg = with_install_location(c.install_location);
        auto pr = probe(c.env, c.program);
        EXPECT_EQ(is_machine_wide_installation(*reg, pr), c.machine_wide) << c.what;
        // It can only switch updates off.
        EXPECT_EQ(load_policies(*reg, pr).disable_updates, c.machine_wide) << c.what;
    }

    // A machine-wide installation switches updates off even when the policy says 0; it never switches them on.
    auto reg = with_install_location("C:\\Program Files\\Varnelo Mail");
    auto key = reg->create_key(CU, kPolicyKey, KEY_ALL_ACCESS);
    ASSERT_TRUE(key && reg->set_value(*key, "DisableUpdates", reg_dword(1)));
    // Either reason is enough to switch updates off. Here the program lies outside the install
    // location and the policy's 1 does it alone; next the policy says 0 and the location does it;
    // in the last case neither applies and updates stay on.
    EXPECT_TRUE(load_policies(*reg, probe({}, "D:\\elsewhere\\v.exe")).disable_updates);
    ASSERT_TRUE(reg->set_value(*key, "DisableUpdates", reg_dword(0)));
    EXPECT_TRUE(load_policies(*reg, probe({}, exe)).disable_updates);
    EXPECT_FALSE(load_policies(*reg, probe({}, "D:\\elsewhere\\v.exe")).disable_updates);

    // Missing uninstall key or a value of another type: empty install location.
    MemoryRegistry empty;
    EXPECT_FALSE(is_machine_wide_installation(empty, probe({}, exe)));
    auto k = empty.create_key(LM, kUninstallKey, KEY_ALL_ACCESS);
    ASSERT_TRUE(k && empty.set_value(*k, "InstallLocation", reg_dword(1)));
    EXPECT_FALSE(is_machine_wide_installation(empty, probe({}, exe)));
}

TEST(Policies, ProcessEnvironmentAndFileHives) {
    // The real inputs: the process environment, /proc/self/exe and hive files.
    test::ScopedEnv valid("VN_TEST_VALID", std::string("C:\\Program Files"));
    test::ScopedEnv invalid("VN_TEST_INVALID", std::string("\xFF\xFE"));
    EXPECT_EQ(read_env_var("VN_TEST_VALID"), "C:\\Program Files");
    // The variable is set, but its bytes are not valid UTF-8, and it is treated as if it were
    // missing.
    EXPECT_EQ(read_env_var("VN_TEST_INVALID"), std::nullopt);
    EXPECT_EQ(read_env_var("VN_TEST_UNSET_VARIABLE"), std::nullopt);

    test::TempDir dir;
    std::string exe = platform::program_path();
    {
        // The machine's hive file, written as a user hive would be, then used read only.
        FileRegistry writer(dir / "machine.json", dir / "none.json");
        // The install location is the folder of the running test program, which makes this very
        // process look like a machine-wide installation.
        auto folder = std::filesystem::path(exe).parent_path().string();
        ASSERT_TRUE(platform::write_user_reg_string(writer, kUninstallKey, "InstallLocation", folder));
        auto key = writer.create_key(CU, kPolicyKey, KEY_ALL_ACCESS);
        ASSERT_TRUE(key && writer.set_value(*key, "CacheMaxMb", reg_dword(51)));
    }
    // The file just written now stands in the machine's place, so what the writer stored as user
    // values is read as the machine's. The user's own hive does not exist, which must count as
    // empty and not as an error.
    FileRegistry reg(dir / "user" / "registry.json", dir / "machine.json");
    Policies p = load_policies(reg, InstallProbe{});
    EXPECT_EQ(p.cache_max_mb, 51u);
    // No DisableUpdates was stored, so this holds only if the default probe finds the running
    // program below the install location.
    EXPECT_TRUE(p.disable_updates) << exe;
}
