#include "store/offline_store.h"

#include "store/schema.h"

namespace vn::store {

std::uint64_t cache_size_limit(std::optional<std::uint32_t> cache_max_mb) {
    if (!cache_max_mb) return kDefaultCacheLimit;
    return std::max<std::uint64_t>(std::uint64_t(*cache_max_mb) * 1048576, kMinimumCacheLimit);
}

Result<std::shared_ptr<OfflineStore>> open_offline_store(const std::filesystem::path& data_folder,
                                                         std::optional<std::uint32_t> cache_max_mb) {
    auto path = data_folder / "offline.db";
    auto db = Database::open(path);
    if (!db) return std::unexpected(db.error());
    bool had_peer_certs = has_peer_certs_table(*db);
    if (auto s = create_schema(*db); !s) return fail("Speicher", s.error().message);
    if (!had_peer_certs) drop_foreign_key_rows(*db);
    run_migrations(*db);
    std::string active;
    if (auto stmt = db->prepare("select value from settings where key='active_account'"); stmt && stmt->step() == Step::row)
        active = stmt->text(0).value_or("");
    return std::make_shared<OfflineStore>(std::move(*db), cache_size_limit(cache_max_mb), std::move(active));
}

bool PendingCacheWrites::push(Write write) {
    std::lock_guard hold(queue_lock_);
    queue_.push_back(std::move(write));
    return !std::exchange(runner_due_, true);
}

void PendingCacheWrites::drain(OfflineStore& store) {
    std::lock_guard running(run_lock_);
    while (true) {
        Write next;
        {
            std::lock_guard hold(queue_lock_);
            if (queue_.empty()) {
                runner_due_ = false;
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next(store);
    }
}

void drain_cache_writes(OfflineStore& store) { store.cache_writes.drain(store); }

std::string active_account_key(OfflineStore& store) { return *store.active_account.read(); }

}  // namespace vn::store
