// The offline store: the one connection to "offline.db" (lock "Speicher"), the cache size limit and the
// active account (read-write lock "Konto"). Reads give none or empty on a database failure. Every write
// returns its outcome (a [[nodiscard]] Status or Result, or a bool or optional where the header says what
// it means), and a write that fails changes nothing; the caller decides what follows: it tells the cause
// in the log, and what it had acknowledged it answers as failed or keeps (the outbox never sends a row
// again once its mail was accepted, see store/outbox.h). "Speicher" may be held while "Konto" is taken
// for reading, never the reverse. Tests make writes fail through Database::arm_fault on `connection`.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/named_lock.h"
#include "common/result.h"
#include "platform/env.h"
#include "store/database.h"
#include "store/wal_checkpoints.h"

namespace vn::store {

class OfflineStore;

// Cache writes that left a request's path: one runner at a time takes them in the order they came.
// Whoever reads or deletes cache rows runs the waiting ones first (drain_cache_writes), so a read finds
// every answer kept before it, and a wipe is never overtaken by an older write. The queue is bounded,
// so that memory stays flat however fast answers come: a new write replaces a waiting one of the same
// key (only the last answer of a key can ever be read), and past the bound its writer must wait for
// relieve() before going on.
class PendingCacheWrites {
public:
    using Write = std::function<void(OfflineStore&)>;
    // Writes, and bytes of the answers they hold, that may wait at once.
    static constexpr std::size_t kMostWaiting = 64;
    static constexpr std::size_t kMostWaitingBytes = std::size_t(32) << 20;

    enum class Pushed {
        runner_needed,  // no runner is due yet: the caller must see that drain runs soon
        waiting,        // a runner is due already
        over_bound,     // queued, but past the bound: the caller must run relieve() before going on
    };
    Pushed push(std::string key, std::size_t bytes, Write write);
    // One write that keeps the rows of several keys at once (one transaction); it replaces no waiting one.
    Pushed push_rows(std::vector<std::string> keys, std::size_t bytes, Write write);
    // Runs every waiting write, in order, on this thread; returns once those queued before the call are done.
    void drain(OfflineStore& store);
    // Runs the oldest waiting writes on this thread until the queue is within its bound again.
    void relieve(OfflineStore& store);
    // Writes waiting now, and the bytes they hold.
    std::pair<std::size_t, std::size_t> waiting();
    // Whether a write of this key waits or runs now: only then must a read of it drain first.
    bool holds(std::string_view key);

private:
    struct Entry {
        std::string key;
        std::size_t bytes = 0;
        Write write;
        std::vector<std::string> rows;  // the keys of a write of several rows (`key` then empty)
    };
    static bool entry_holds(const Entry& e, std::string_view key) {
        return e.key == key || std::ranges::find(e.rows, key) != e.rows.end();
    }
    Pushed queued_locked();
    bool over_bound_locked() const { return queue_.size() > kMostWaiting || bytes_ > kMostWaitingBytes; }
    // Runs the front write; false when none waits (or, with `bounded`, when the queue is within its bound).
    bool run_next(OfflineStore& store, bool bounded);

    std::mutex queue_lock_;
    std::deque<Entry> queue_;
    std::size_t bytes_ = 0;
    std::optional<Entry> running_;  // the keys of the write taken off the queue and not yet done
    bool runner_due_ = false;
    std::mutex run_lock_;  // held while writes run: taken before "Speicher", never while holding it
};

class OfflineStore {
public:
    OfflineStore(Database db, std::uint64_t cache_limit, std::string active_account, std::optional<Database> reader = std::nullopt)
        : connection("Speicher", std::move(db)),
          cache_reader("Speicher (Lesen)", std::move(reader)),
          cache_limit(cache_limit),
          active_account("Konto", std::move(active_account)) {}

    NamedMutex<Database> connection;
    // A second connection to the same file, for cache reads only: in WAL mode it reads the last committed
    // state while a large answer is being written on `connection`, instead of waiting for that write.
    // None when it could not be opened; reads then use `connection`. Taken alone, never with another lock.
    NamedMutex<std::optional<Database>> cache_reader;
    const std::uint64_t cache_limit;  // bytes
    NamedSharedMutex<std::string> active_account;  // the AccountKey, empty when none
    PendingCacheWrites cache_writes;
    // Outbox rows whose mail the server accepted but whose delete failed: left out of every later
    // send_outbox_rows of this process until a delete of them succeeds. Taken alone.
    NamedMutex<std::set<std::int64_t>> sent_unrecorded{"Postausgang (gesendet)"};
    // The wall clock the rows' times are read from; start-up puts in its Env's before anything is written,
    // a test its own.
    std::shared_ptr<const platform::Clock> clock = platform::system_wall_clock();
    // The log's checkpoints, off the writers' path (open_offline_store makes them; none for a store made
    // around a connection of its own, which checkpoints as the engine does). Ends before the connections.
    std::unique_ptr<WalCheckpoints> checkpoints;

    // Writes still waiting are done before the file closes.
    ~OfflineStore() { cache_writes.drain(*this); }
};

// Runs the cache writes still waiting; never while holding "Speicher".
void drain_cache_writes(OfflineStore& store);
// Runs them on the blocking pool of the calling loop's run time, `delay` from now (a moment after an answer
// has gone out, so that sealing and writing do not take the cores from it); at once where the caller runs
// on no loop, and here where no run time drives the caller. The store lives until the write is done.
void drain_cache_writes_after(const std::shared_ptr<OfflineStore>& store, std::chrono::milliseconds delay);

inline constexpr std::uint64_t kDefaultCacheLimit = 536870912;  // 512 MiB
inline constexpr std::uint64_t kMinimumCacheLimit = 52428800;   // 50 MiB

// The cache size limit for the policy CacheMaxMb (MiB), when it is set.
std::uint64_t cache_size_limit(std::optional<std::uint32_t> cache_max_mb);

// Opens or creates "offline.db" in the data folder and brings its schema up to date (store/schema.h).
// Fails with a store error of the code kStoreCode ("Speicher") and the engine's text when the file cannot
// be opened or a fix-up the store needs cannot be made; the file then keeps every row it had. Tests only:
// `fault` is armed on the connection before its first statement (Database::arm_fault) and stays armed.
Result<std::shared_ptr<OfflineStore>> open_offline_store(const std::filesystem::path& data_folder,
                                                         std::optional<std::uint32_t> cache_max_mb,
                                                         std::optional<FaultPlan> fault = std::nullopt);

// A copy of the active account, the empty text when none.
std::string active_account_key(OfflineStore& store);

// For a caller that goes on after a write failed: the log tells what was not written and the cause.
// True when the write went through.
bool log_unwritten(std::string_view what, const Status& outcome);

// A few values that the store holds sealed under the vault key (none in a store that holds none): the
// vault asks them before it would make a new key, and of two keys takes the one that opens them.
std::vector<Bytes> sealed_samples(OfflineStore& store);

}  // namespace vn::store
