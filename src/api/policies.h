// The administrative policies, read once at start-up and kept unchanged in State.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vn {

struct Policies {
    std::optional<std::string> server_url;      // "ServerUrl": counts only as an absolute https URL with a host
    std::optional<std::string> update_channel;  // "UpdateChannel"
    std::optional<std::uint32_t> cache_max_mb;  // "CacheMaxMb"
    bool disable_updates = false;               // "DisableUpdates" == 1, or a machine-wide installation
    bool block_private_accounts = false;        // "BlockPrivateAccounts" == 1
    bool disable_gpu = false;                   // "DisableGpu" == 1
};

}  // namespace vn
