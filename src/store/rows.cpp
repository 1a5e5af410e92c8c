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

Result<std::int64_t> insert_returning_id(Database& db, Statement& stmt) {
    std::optional<std::int64_t> id;
    auto written = in_transaction(db, [&]() -> Status {
        if (stmt.step() != Step::row) {
            Error failed = stmt.failure();
            stmt.reset();
            return std::unexpected(std::move(failed));
        }
        id = stmt.integer(0);
        // The row is there once the statement ends, and stays once the transaction commits.
        if (stmt.step() != Step::done) {
            Error failed = stmt.failure();
            stmt.reset();  // a statement left running would keep its row through the rollback
            return std::unexpected(std::move(failed));
        }
        return ok();
    });
    if (!written) return std::unexpected(written.error());
    if (!id) return engine_failure("no id returned");
    return *id;
}

}  // namespace vn::store
