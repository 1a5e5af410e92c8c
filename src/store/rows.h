// Small helpers over query rows for the store's readers.
#pragma once
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"
#include "store/database.h"

namespace vn::store {

// Advances the query to the next row whose first column reads as bytes and opens with unseal, and gives
// the plain bytes; rows that do not are skipped. None at the end or on a failing step.
std::optional<Bytes> next_unsealed_row(Statement& stmt);

// Advances the query to the next row whose first column reads as bytes and gives them; other rows are
// skipped. None at the end or on a failing step.
std::optional<Bytes> collect_blob_rows(Statement& stmt);

// Runs an "insert ... returning id" of the connection to its end, in a transaction of its own, and gives
// the id of the row it wrote, or the failure: then the row is not there, so that no id is handed out for
// a missing row and no row stays whose write was reported failed.
Result<std::int64_t> insert_returning_id(Database& db, Statement& stmt);

}  // namespace vn::store
