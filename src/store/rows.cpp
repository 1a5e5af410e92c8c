#include "store/rows.h"

#include "store/vault.h"

namespace vn::store {

std::optional<Bytes> next_unsealed_row(Statement& stmt) {
    while (stmt.step() == Step::row) {
        auto sealed = stmt.blob(0);
        if (!sealed) continue;
        if (auto plain = unseal(*sealed)) return plain;
    }
    return std::nullopt;
}

std::optional<Bytes> collect_blob_rows(Statement& stmt) {
    while (stmt.step() == Step::row) {
        if (auto bytes = stmt.blob(0)) return bytes;
    }
    return std::nullopt;
}

std::optional<std::int64_t> insert_returning_id(Statement& stmt) {
    if (stmt.step() != Step::row) return std::nullopt;
    auto id = stmt.integer(0);
    // The statement commits when it ends; only then is the row there.
    if (stmt.step() != Step::done) return std::nullopt;
    return id;
}

}  // namespace vn::store
