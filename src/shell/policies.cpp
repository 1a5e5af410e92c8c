/*
 * Reads the administrator's settings from the registry and derives from them the update switch,
 * the cache limit and the fixed server. load_policies combines read_policies with the check for a
 * machine-wide installation. The remaining functions turn single raw values into usable ones.
 */
#include "shell/policies.h"

#include <cstdlib>
#include <vector>

#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/registry_read.h"

namespace vn::shell {


// A variable that is not valid UTF-8 is treated like one that is not set.
std::optional<std::string> read_env_var(const std::string& name) {
    auto text = platform::read_environment(name.c_str());
    if (!text || !utf8_valid(*text)) return std::nullopt;
    return text;
}

Policies read_policies(platform::Registry& registry) {
    Policies p;
    // The machine root comes last and therefore wins: DisableUpdates 1 for the user and 0 for the
    // machine gives false. A value absent there leaves the user's in place.
    for (platform::RegRoot root : {platform::RegRoot::current_user, platform::RegRoot::local_machine}) {
        auto key = platform::reg_open_key(registry, root, kPolicyKey, platform::KEY_READ);
        if (!key) continue;
        // Each value read replaces what the earlier root gave, also when it switches a flag off.
        if (auto v = platform::reg_read_string(*key, "ServerUrl")) p.server_url = std::move(*v);
        if (auto v = platform::reg_read_string(*key, "UpdateChannel")) p.update_channel = std::move(*v);
        // Only exactly 1 switches a flag on; 2 counts as off.
        if (auto v = platform::reg_read_dword(*key, "DisableUpdates")) p.disable_updates = *v == 1;
        if (auto v = platform::reg_read_dword(*key, "BlockPrivateAccounts")) p.block_private_accounts = *v == 1;
        if (auto v = platform::reg_read_dword(*key, "CacheMaxMb")) p.cache_max_mb = *v;
        if (auto v = platform::reg_read_dword(*key, "DisableGpu")) p.disable_gpu = *v == 1;
        platform::release_reg_key(std::move(key));
    }
    // The check runs on the merged value, so a machine value that does not count leaves no server,
    // even if the user's would have counted.
    if (p.server_url && !server_url_counts(*p.server_url)) p.server_url.reset();
    return p;
}

bool is_machine_wide_installation(platform::Registry& registry, const InstallProbe& probe) {
    std::vector<std::string> folders;
    // In a 32-bit process on 64-bit Windows, "ProgramFiles" names the x86 folder and
    // "ProgramW6432" the native one, so all three are asked.
    for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
        if (!probe.read_env_var) break;
        if (auto v = probe.read_env_var(name)) folders.push_back(std::move(*v));
    }
    std::string program = probe.program_path ? probe.program_path() : platform::program_path();

    std::string install_location;
    auto key = platform::reg_open_key(registry, platform::RegRoot::local_machine, kUninstallKey, platform::KEY_READ);
    if (key) {
        if (auto v = platform::reg_read_string(*key, "InstallLocation")) install_location = std::move(*v);
    }
    platform::release_reg_key(std::move(key));
    // The recorded install location covers a machine-wide setup outside the program folders.
    folders.push_back(std::move(install_location));

    for (const auto& folder : folders)
        if (platform::is_below_folder(program, folder)) return true;
    return false;
}

Policies load_policies(platform::Registry& registry, const InstallProbe& probe) {
    // The installation can only add the update block; one set by policy is not lifted here. An
    // empty program_replaceable probe is skipped.
    Policies p = read_policies(registry);
    // Files the program cannot replace are a system's (or another user's) to update: as machine-wide.
    if (is_machine_wide_installation(registry, probe) || (probe.program_replaceable && !probe.program_replaceable()))
        p.disable_updates = true;
    return p;
}

std::uint64_t cache_limit_bytes(std::optional<std::uint32_t> cache_max_mb) {
    if (!cache_max_mb) return kDefaultCacheLimit;
    // The value is widened to 64 bits before the shift, so even the largest setting does not
    // overflow. A setting below kMinCacheMb is raised to it; 1024, if not below it, gives
    // 1073741824 bytes.
    std::uint64_t mb = *cache_max_mb < kMinCacheMb ? kMinCacheMb : *cache_max_mb;
    return mb << 20;
}

bool server_url_counts(std::string_view text) {
    auto url = Url::parse(text);
    return url && url->scheme() == "https" && url->host() && !url->host()->empty();
}

// Applies the conditions of server_url_counts again, so Policies filled by other means than
// read_policies are held to the same rule.
std::optional<Url> managed_server_url(const Policies& policies) {
    if (!policies.server_url) return std::nullopt;
    auto url = Url::parse(*policies.server_url);
    if (!url || url->scheme() != "https" || !url->host() || url->host()->empty()) return std::nullopt;
    return std::move(*url);
}

}  // namespace vn::shell
