#include "store/wipe.h"

namespace vn::store {

namespace {
constexpr int kAttempts = 3;  // each waits up to the busy timeout
}  // namespace

Status wipe_local_data(OfflineStore& store) {
    // A write queued before the wipe must not bring a row back after it.
    drain_cache_writes(store);
    auto db = store.connection.lock();
    Status committed = engine_failure("not tried");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto s = db->exec(
            "begin immediate;"
            "delete from cache; delete from outbox; delete from blobs; delete from idmap; delete from ext_accounts;"
            "delete from certs; delete from pgp_keys; delete from peer_certs; delete from peer_pgp;"
            "update known_accounts set out=1;"
            "commit;");
        committed = s;
        if (s) break;
        int code = db->error_code();
        // A half-done batch leaves the transaction open: undo it, so that nothing of it stays.
        (void)db->exec("rollback;");
        if (!is_busy_code(code)) break;
    }
    // Compaction frees the pages of the deleted rows; its failure leaves the data gone all the same.
    if (committed) (void)db->exec("vacuum;");
    return committed;
}

}  // namespace vn::store
