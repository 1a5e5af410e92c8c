#include "store/offline_store.h"

#include <sqlite3.h>

#include "common/encoding.h"
#include "common/runtime.h"

#include <algorithm>

#include "common/log.h"
#include "store/schema.h"

namespace vn::store {

std::uint64_t cache_size_limit(std::optional<std::uint32_t> cache_max_mb) {
    if (!cache_max_mb) return kDefaultCacheLimit;
    return std::max<std::uint64_t>(std::uint64_t(*cache_max_mb) * 1048576, kMinimumCacheLimit);
}

Result<std::shared_ptr<OfflineStore>> open_offline_store(const std::filesystem::path& data_folder,
                                                         std::optional<std::uint32_t> cache_max_mb,
                                                         std::optional<FaultPlan> fault) {
    auto path = data_folder / "offline.db";
    auto db = Database::open(path, std::move(fault));
    if (!db) return std::unexpected(db.error());
    // A statement inside a transaction keeps a journal to undo itself alone; the totals' triggers give
    // every cache write one. Replacing a large answer rewrites all of its pages, and past 64 KiB that
    // journal spills into a temporary file made, written page by page and removed on every such write.
    // It holds nothing a crash needs and is never synced, so it stays in memory: at most the pages one
    // statement rewrites. Straight to the engine: a fault armed for a test counts the store's own statements.
    if (sqlite3_exec(db->handle(), "pragma temp_store=memory", nullptr, nullptr, nullptr) != SQLITE_OK)
        log_line("store: statement journals go to temporary files: " + db->error_text());
    auto active = update_schema(*db);
    if (!active) return store_failure("offline.db could not be brought up to date: " + active.error().message);
    std::optional<Database> reader;
    if (auto second = Database::open(path)) reader = std::move(*second);
    else log_line("store: cache reads share the connection: " + second.error().text());
    auto store = std::make_shared<OfflineStore>(std::move(*db), cache_size_limit(cache_max_mb), std::move(*active), std::move(reader));
    // A large answer's commit would otherwise copy the whole log into the file before it returns.
    store->checkpoints = std::make_unique<WalCheckpoints>(*store->connection.lock(), path);
    return store;
}

PendingCacheWrites::Pushed PendingCacheWrites::push(std::string key, std::size_t bytes, Write write) {
    std::lock_guard hold(queue_lock_);
    // The older answer of the same key would only be overwritten by this one: it takes its place.
    auto same = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.rows.empty() && e.key == key; });
    if (same != queue_.end()) {
        bytes_ = bytes_ - same->bytes + bytes;
        same->bytes = bytes;
        same->write = std::move(write);
    } else {
        queue_.push_back(Entry{std::move(key), bytes, std::move(write), {}});
        bytes_ += bytes;
    }
    return queued_locked();
}

PendingCacheWrites::Pushed PendingCacheWrites::push_rows(std::vector<std::string> keys, std::size_t bytes, Write write) {
    std::lock_guard hold(queue_lock_);
    queue_.push_back(Entry{{}, bytes, std::move(write), std::move(keys)});
    bytes_ += bytes;
    return queued_locked();
}

PendingCacheWrites::Pushed PendingCacheWrites::queued_locked() {
    if (!std::exchange(runner_due_, true)) return Pushed::runner_needed;
    return over_bound_locked() ? Pushed::over_bound : Pushed::waiting;
}

bool PendingCacheWrites::run_next(OfflineStore& store, bool bounded) {
    Write next;
    {
        std::lock_guard hold(queue_lock_);
        if (queue_.empty()) {
            runner_due_ = false;
            return false;
        }
        if (bounded && !over_bound_locked()) return false;
        next = std::move(queue_.front().write);
        bytes_ -= queue_.front().bytes;
        running_ = std::move(queue_.front());
        running_->write = nullptr;
        queue_.pop_front();
    }
    struct Done {
        PendingCacheWrites& writes;
        ~Done() {
            std::lock_guard hold(writes.queue_lock_);
            writes.running_.reset();
        }
    } done{*this};
    next(store);
    return true;
}

void PendingCacheWrites::drain(OfflineStore& store) {
    std::lock_guard running(run_lock_);
    while (run_next(store, false)) {
    }
}

void PendingCacheWrites::relieve(OfflineStore& store) {
    std::lock_guard running(run_lock_);
    while (run_next(store, true)) {
    }
}

std::pair<std::size_t, std::size_t> PendingCacheWrites::waiting() {
    std::lock_guard hold(queue_lock_);
    return {queue_.size(), bytes_};
}

bool PendingCacheWrites::holds(std::string_view key) {
    std::lock_guard hold(queue_lock_);
    return (running_ && entry_holds(*running_, key)) ||
           std::ranges::any_of(queue_, [&](const Entry& e) { return entry_holds(e, key); });
}

void drain_cache_writes(OfflineStore& store) { store.cache_writes.drain(store); }

void drain_cache_writes_after(const std::shared_ptr<OfflineStore>& store, std::chrono::milliseconds delay) {
    Runtime* rt = Runtime::current();
    if (!rt) return drain_cache_writes(*store);
    auto start = [rt, store] { asio::post(rt->blocking_pool(), [store] { drain_cache_writes(*store); }); };
    asio::io_context* loop = Runtime::current_loop();
    if (!loop || delay.count() <= 0) return start();
    auto later = std::make_shared<asio::steady_timer>(*loop, delay);
    later->async_wait([later, start](const asio::error_code&) { start(); });
}

std::string active_account_key(OfflineStore& store) { return *store.active_account.read(); }

std::vector<Bytes> sealed_samples(OfflineStore& store) {
    // One value of each table that holds what is meant to last. The response cache is left out: it goes
    // on under a key that serves one run only, so its rows may be sealed under a key that is gone, and
    // such a row must not keep the right key from serving (nor make a new key wait for ever).
    static constexpr const char* kQueries[] = {
        "select sealed from certs limit 1",      "select sealed from pgp_keys limit 1",
        "select sealed from ext_accounts limit 1", "select sealed from peer_certs limit 1",
        "select sealed from peer_pgp limit 1",   "select body from outbox limit 1",
        "select data from blobs limit 1",
    };
    std::vector<Bytes> out;
    auto db = store.connection.lock();
    for (const char* sql : kQueries) {
        auto stmt = db->prepare(sql);
        if (!stmt) continue;
        if (stmt->step() != Step::row) continue;
        if (auto value = stmt->blob(0)) out.push_back(std::move(*value));
    }
    if (auto stmt = db->prepare("select value from settings where key like 'device_key%' limit 1"); stmt && stmt->step() == Step::row)
        if (auto text = stmt->blob(0))
            if (auto sealed = base64_decode(to_string(*text))) out.push_back(std::move(*sealed));
    return out;
}

bool log_unwritten(std::string_view what, const Status& outcome) {
    if (outcome) return true;
    log_line("store: " + std::string(what) + " not written: " + outcome.error().text());
    return false;
}

}  // namespace vn::store
