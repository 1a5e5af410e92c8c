// The tables of "offline.db" and the fix-ups that bring an older file up to date at open.
#pragma once
#include <string>

#include "common/result.h"
#include "store/database.h"

namespace vn::store {

// Brings an open file up to date and gives the active account (empty when none). The journal goes to
// WAL mode first; then, in one transaction, every missing table and trigger is made, the columns older
// files lack are added, an upgrade drops the rows it leaves behind, the cache's totals are counted when
// their row is missing (an open must not read the whole cache otherwise), and the active account is
// read. A fix-up the store cannot do without fails the whole of it with an engine error, and the file
// stays as it was. The journal mode and the indexes only make reads fast: when one cannot be set or
// made the log says so and the open goes on (the next open tries again).
[[nodiscard]] Result<std::string> update_schema(Database& db);

}  // namespace vn::store
