// Small helpers over query rows for the store's readers.
#pragma once
#include <optional>

#include "common/bytes.h"
#include "store/database.h"

namespace vn::store {

// Advances the query to the next row whose first column reads as bytes and opens with unseal, and gives
// the plain bytes; rows that do not are skipped. None at the end or on a failing step.
std::optional<Bytes> next_unsealed_row(Statement& stmt);

// Advances the query to the next row whose first column reads as bytes and gives them; other rows are
// skipped. None at the end or on a failing step.
std::optional<Bytes> collect_blob_rows(Statement& stmt);

}  // namespace vn::store
