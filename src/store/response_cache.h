// The response cache as the local API uses it: which requests may be answered from it, the key of a
// request, and storing and finding answers under the active account.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"

namespace vn::store {

class OfflineStore;

using CachedHeaders = std::vector<std::pair<std::string, std::string>>;

struct CachedResponse {
    std::uint16_t status = 200;
    CachedHeaders headers;
    Bytes body;
};

// 64 lower-case hex digits of SHA-256 over the method, 0x00, the path with query, 0x00 and the body.
std::string cache_request_hash(std::string_view method, std::string_view path_and_query, ByteView body);

// The batch has at least one call and every call is a list whose name ends in "/get", "/query",
// "/changes", "/queryChanges" or "/parse". False for a body that is not JSON.
bool jmap_calls_all_reads(ByteView body);
bool jmap_calls_all_reads(const json& batch);

// The workspace operation is one of the read operations whose answers may be kept.
bool is_cacheable_workspace_op(ByteView body);
bool is_cacheable_workspace_op(const json& op);

// Keeps a status-200 answer under the account and the key; nothing without an account.
void cache_put(OfflineStore& store, std::string_view account_key, std::string_view key, const CachedResponse& answer);

// The answer kept under the active account and the key; none when there is none.
std::optional<CachedResponse> cache_get(OfflineStore& store, std::string_view account_key, std::string_view key);

}  // namespace vn::store
