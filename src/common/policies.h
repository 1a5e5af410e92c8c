// The administrative policies, read once at start-up and kept unchanged in State.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/ascii.h"

namespace vn {

struct Policies {
    std::optional<std::string> server_url;      // "ServerUrl": counts only as an absolute https URL with a host
    std::optional<std::string> update_channel;  // "UpdateChannel"
    std::optional<std::uint32_t> cache_max_mb;  // "CacheMaxMb"
    bool disable_updates = false;               // "DisableUpdates" == 1, or a machine-wide installation
    bool block_private_accounts = false;        // "BlockPrivateAccounts" == 1
    bool disable_gpu = false;                   // "DisableGpu" == 1
};

// The channel UpdateChannel fixes: "stable" gives "stabil", "early" gives "vorab" (ASCII letters compared
// in lower case, nothing trimmed); none for any other text or no value, when the user's stored channel applies.
inline std::optional<std::string> policy_update_channel(const Policies& policies) {
    if (!policies.update_channel) return std::nullopt;
    const std::string word = ascii_lowered(*policies.update_channel);
    if (word == "stable") return "stabil";
    if (word == "early") return "vorab";
    return std::nullopt;
}

}  // namespace vn
