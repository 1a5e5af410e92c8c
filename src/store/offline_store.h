// The offline store: the one connection to "offline.db" (lock "Speicher"), the cache size limit and the
// active account (read-write lock "Konto"). Once open, no store operation reports a database failure:
// reads give none or empty, failed writes are simply not done. "Speicher" may be held while "Konto" is
// taken for reading, never the reverse.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/named_lock.h"
#include "common/result.h"
#include "store/database.h"

namespace vn::store {

class OfflineStore;

// Cache writes that left a request's path: one runner at a time takes them in the order they came.
// Whoever reads or deletes cache rows runs the waiting ones first (drain_cache_writes), so a read finds
// every answer kept before it, and a wipe is never overtaken by an older write.
class PendingCacheWrites {
public:
    using Write = std::function<void(OfflineStore&)>;
    // True when no runner is due yet: the caller must then see that drain runs soon.
    bool push(Write write);
    // Runs every waiting write, in order, on this thread; returns once those queued before the call are done.
    void drain(OfflineStore& store);

private:
    std::mutex queue_lock_;
    std::deque<Write> queue_;
    bool runner_due_ = false;
    std::mutex run_lock_;  // held while writes run: taken before "Speicher", never while holding it
};

class OfflineStore {
public:
    OfflineStore(Database db, std::uint64_t cache_limit, std::string active_account)
        : connection("Speicher", std::move(db)), cache_limit(cache_limit), active_account("Konto", std::move(active_account)) {}

    NamedMutex<Database> connection;
    const std::uint64_t cache_limit;  // bytes
    NamedSharedMutex<std::string> active_account;  // the AccountKey, empty when none
    PendingCacheWrites cache_writes;

    // Writes still waiting are done before the file closes.
    ~OfflineStore() { cache_writes.drain(*this); }
};

// Runs the cache writes still waiting; never while holding "Speicher".
void drain_cache_writes(OfflineStore& store);

inline constexpr std::uint64_t kDefaultCacheLimit = 536870912;  // 512 MiB
inline constexpr std::uint64_t kMinimumCacheLimit = 52428800;   // 50 MiB

// The cache size limit for the policy CacheMaxMb (MiB), when it is set.
std::uint64_t cache_size_limit(std::optional<std::uint32_t> cache_max_mb);

// Opens or creates "offline.db" in the data folder and brings its schema up to date. Fails with the code
// "Speicher" and the engine's text.
Result<std::shared_ptr<OfflineStore>> open_offline_store(const std::filesystem::path& data_folder,
                                                         std::optional<std::uint32_t> cache_max_mb);

// A copy of the active account, the empty text when none.
std::string active_account_key(OfflineStore& store);

}  // namespace vn::store
