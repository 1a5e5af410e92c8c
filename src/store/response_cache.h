// The response cache as the local API uses it: which requests may be answered from it, the key of a
// request, and storing and finding answers under the active account.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"

namespace vn::store {

class OfflineStore;

using CachedHeaders = std::vector<std::pair<std::string, std::string>>;

struct CachedResponse {
    std::uint16_t status = 200;
    CachedHeaders headers;
    Bytes body;
};

// At most this many rows remain; when the stored sizes add up to more than the cache limit, one write
// removes this many of the oldest; a longer body is not kept.
inline constexpr std::int64_t kCacheMaxRows = 20000;
inline constexpr std::int64_t kCacheEvictBatch = 500;
inline constexpr std::size_t kCacheMaxBody = 16777216;

// The plain form of a kept answer: a 4-byte big-endian length N, N bytes of compact JSON
// {"headers":[[name,value],...],"status":S}, then the body. None when the JSON cannot be written.
std::optional<Bytes> encode_cached_response(std::uint16_t status, const CachedHeaders& headers, ByteView body);
// None for bytes of any other shape (short, bad JSON, "headers" not a list, "status" not a
// non-negative integer); header entries of another shape are skipped.
std::optional<CachedResponse> decode_cached_response(ByteView plain);

// The method calls of a JMAP batch: the elements of its "calls" list; none when the body is not an
// object with such a list.
std::vector<json> jmap_method_calls(ByteView body);
std::vector<json> jmap_method_calls(const json& batch);

// 64 lower-case hex digits of SHA-256 over the method, 0x00, the path with query, 0x00 and the body.
std::string cache_request_hash(std::string_view method, std::string_view path_and_query, ByteView body);

// The batch has at least one call and every call is a list whose name ends in "/get", "/query",
// "/changes", "/queryChanges" or "/parse". False for a body that is not JSON.
bool jmap_calls_all_reads(ByteView body);
bool jmap_calls_all_reads(const json& batch);
// A method name of those reads.
bool is_jmap_read_method(std::string_view name);

// The workspace operation is one of the read operations whose answers may be kept.
bool is_cacheable_workspace_op(ByteView body);
bool is_cacheable_workspace_op(const json& op);

// Keeps an answer under the account and the request part ("<account>|<part>"), sealed, then trims the
// table: the newest 20000 rows stay, and one batch of the 500 oldest goes when the sizes exceed the
// limit, all in one transaction. Nothing is kept (and ok returned) without an account or for a body over
// 16 MiB; on a failure, which is returned, the row and the totals stay as they were.
[[nodiscard]] Status cache_put(OfflineStore& store, std::string_view account_key, std::string_view part, std::uint16_t status,
                               const CachedHeaders& headers, ByteView body);
[[nodiscard]] Status cache_put(OfflineStore& store, std::string_view account_key, std::string_view part,
                               const CachedResponse& answer);

// cache_put, kept only when `still_wanted` says so. It is asked with the store's lock held, so that what
// empties the store under that lock (a wipe, an account's removal) comes either before the question or
// after the row. Ok when it is no longer wanted.
[[nodiscard]] Status cache_put_if(OfflineStore& store, std::string_view account_key, std::string_view part, std::uint16_t status,
                                  const CachedHeaders& headers, ByteView body, const std::function<bool()>& still_wanted);

// The same write off the caller's path: queued behind the waiting ones (in place of a waiting write of
// the same key), done by the next drain_cache_writes (every cache read, cache_put and removal of cache
// rows drains first).
enum class CacheQueued {
    not_kept,       // nothing is to be kept (no account, body too long)
    drain_needed,   // the caller must start a drain
    waiting,        // a drain is due already
    over_bound,     // a drain is due, but the queue is past its bound: the caller must wait for
                    // relieve_cache_writes before going on
};
// With `still_wanted`, the write is done only when it says yes, asked under the store's lock. Nobody waits
// on a queued write: one that fails is told in the log with its cause, and the answer is asked of the
// server again next time.
CacheQueued queue_cache_put(OfflineStore& store, std::string account_key, std::string part, CachedResponse answer,
                            std::function<bool()> still_wanted = {});

// Several rows of one account queued as one write, done in one transaction (rows with a body over 16 MiB
// are left out); reads of any of their keys drain first, as for queue_cache_put.
struct CacheRow {
    std::string part;
    CachedResponse answer;
};
CacheQueued queue_cache_rows(OfflineStore& store, std::string account_key, std::vector<CacheRow> rows,
                             std::function<bool()> still_wanted = {});

// Does the oldest waiting cache writes on the calling thread until the queue is within its bound.
void relieve_cache_writes(OfflineStore& store);

// The answer kept under the account and the request part, read by one keyed select; none when missing or
// unusable.
std::optional<CachedResponse> cache_get(OfflineStore& store, std::string_view account_key, std::string_view key);

// A kept row as read, still sealed: opening it is the costly part and may happen later, on any thread.
struct SealedCacheRow {
    Bytes sealed;
};
// The rows kept under the account for these request parts, in their order (none where a part has no
// row), read by one statement: many small rows without a lock and a query each.
std::vector<std::optional<SealedCacheRow>> cache_read_rows(OfflineStore& store, std::string_view account_key,
                                                           const std::vector<std::string>& parts);
// The answer a row holds; none when it does not open or is unusable.
std::optional<CachedResponse> open_cache_row(const SealedCacheRow& row);

// Whether a row is kept under the account and the request part (the prefetch skips those); false with
// no account or on a database failure.
bool cache_contains(OfflineStore& store, std::string_view account_key, std::string_view part);

}  // namespace vn::store
