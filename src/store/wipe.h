// Emptying the store of all account data.
#pragma once
#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

// Deletes every row of cache, outbox, blobs, idmap, ext_accounts, certs, pgp_keys, peer_certs and
// peer_pgp and marks every known account signed out, all in one transaction (tried again while another
// connection holds the lock), then compacts the file. Settings, the known-account rows and the active
// account stay. Ok when the deletions were committed; on a failure, which is returned, nothing was deleted.
[[nodiscard]] Status wipe_local_data(OfflineStore& store);

}  // namespace vn::store
