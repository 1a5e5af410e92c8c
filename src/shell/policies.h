// The administrative policies: read once at start-up from the policy key below the current user and then
// the local machine (the machine's values win), plus the machine-wide installation test that switches
// updates off, and the rules by which the rest of the program reads the values.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/policies.h"
#include "common/url.h"
#include "platform/registry.h"

namespace vn::shell {

inline constexpr std::string_view kPolicyKey = "SOFTWARE\\Policies\\Varnelo\\Mail";
inline constexpr std::string_view kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Varnelo Mail";

inline constexpr std::uint64_t kDefaultCacheLimit = 512ull << 20;
inline constexpr std::uint32_t kMinCacheMb = 50;

// The value of an environment variable when it is set and valid UTF-8 text.
std::optional<std::string> read_env_var(const std::string& name);

// What the machine-wide installation test reads besides the registry; tests replace both.
struct InstallProbe {
    std::function<std::optional<std::string>(const std::string&)> read_env_var = shell::read_env_var;
    std::function<std::string()> program_path;  // empty function: the running program (/proc/self/exe)
    // Whether the program can replace its own files (take an update); empty function: not asked.
    std::function<bool()> program_replaceable;
};

// The registry values alone. A ServerUrl that is no absolute https URL with a host is dropped at the end,
// so `server_url` only ever holds a value that counts.
Policies read_policies(platform::Registry& registry);

// True when the program file lies below "ProgramFiles", "ProgramW6432", "ProgramFiles(x86)" (those set) or
// the uninstall entry's "InstallLocation" of the local machine.
bool is_machine_wide_installation(platform::Registry& registry, const InstallProbe& probe = {});

// Both, as start-up needs them: a machine-wide installation, or one whose files the program cannot
// replace, switches updates off, never on.
Policies load_policies(platform::Registry& registry, const InstallProbe& probe = {});

// The response cache's limit in bytes: 512 MiB without the policy, else its MiB but never under 50 MiB.
std::uint64_t cache_limit_bytes(std::optional<std::uint32_t> cache_max_mb);

// ServerUrl counts only as an absolute https URL with a host.
bool server_url_counts(std::string_view text);
// The fixed server, when the policy gives one that counts.
std::optional<Url> managed_server_url(const Policies& policies);

// The channel a policy fixes (defined with Policies, where the local API reads it too).
using vn::policy_update_channel;

}  // namespace vn::shell
