#include "store/response_cache.h"

#include <array>

#include "common/sha256.h"

namespace vn::store {

std::string cache_request_hash(std::string_view method, std::string_view path_and_query, ByteView body) {
    Bytes input;
    input.reserve(method.size() + path_and_query.size() + body.size() + 2);
    input.insert(input.end(), method.begin(), method.end());
    input.push_back(0);
    input.insert(input.end(), path_and_query.begin(), path_and_query.end());
    input.push_back(0);
    input.insert(input.end(), body.begin(), body.end());
    return sha256_hex(input);
}

bool jmap_calls_all_reads(const json& batch) {
    if (!batch.is_object()) return false;
    auto calls = batch.find("calls");
    if (calls == batch.end() || !calls->is_array() || calls->empty()) return false;
    static constexpr std::array<std::string_view, 5> kReadSuffixes{"/get", "/query", "/changes", "/queryChanges",
                                                                  "/parse"};
    for (const auto& call : *calls) {
        if (!call.is_array() || call.empty() || !call[0].is_string()) return false;
        const auto& name = call[0].get_ref<const std::string&>();
        bool read = false;
        for (auto suffix : kReadSuffixes) read = read || std::string_view(name).ends_with(suffix);
        if (!read) return false;
    }
    return true;
}

bool jmap_calls_all_reads(ByteView body) {
    auto batch = parse_json(body);
    return batch && jmap_calls_all_reads(*batch);
}

bool is_cacheable_workspace_op(const json& op) {
    static constexpr std::array<std::string_view, 11> kReadOps{
        "products",   "prefs.get",     "app.policy",           "notice",      "files.config", "files.list",
        "qv.policy",  "orvane.status", "archive.capabilities", "booking.get", "passkey.list"};
    auto name = json_string(op, "op");
    if (!name) return false;
    for (auto read : kReadOps)
        if (*name == read) return true;
    return false;
}

bool is_cacheable_workspace_op(ByteView body) {
    auto op = parse_json(body);
    return op && is_cacheable_workspace_op(*op);
}

// The cache table's sealed rows and their size policy are not built yet: nothing is kept, so nothing is
// found. The local API already calls both at the places where answers are kept and looked up.
void cache_put(OfflineStore&, std::string_view, std::string_view, const CachedResponse&) {}

std::optional<CachedResponse> cache_get(OfflineStore&, std::string_view, std::string_view) { return std::nullopt; }

}  // namespace vn::store
