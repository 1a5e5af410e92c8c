/*
 * Stores uploads made while offline as sealed blobs and finds them again through the ids that
 * queued request bodies carry as plain text. An id is the prefix and the row number, so storing
 * builds it from the new row and loading or deleting parses it back. No table links blobs to
 * outbox rows: whether a blob is still needed is found by opening the queued bodies and searching
 * them for ids. Sealing and opening need no lock, the table access does.
 */
#include "store/blobs.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "store/rows.h"
#include "store/vault.h"

namespace vn::store {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A row that does not exist is no failure: the statement matches nothing and still succeeds, so
// deleting twice does no harm.
Status delete_row(Database& db, std::int64_t row) {
    auto stmt = db.prepare("delete from blobs where id=?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, row);
    return stmt->execute();
}

}  // namespace

std::optional<std::int64_t> offline_blob_row(std::string_view id) {
    if (!id.starts_with(kOfflineBlobPrefix)) return std::nullopt;
    std::string_view rest = id.substr(kOfflineBlobPrefix.size());
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        // The sign is taken off so that the rest can be checked as digits only, which also refuses
        // "+-5". Only a minus is put back, because from_chars does not accept a plus. So
        // "offline-blob-+7" and "offline-blob-07" both give 7, and the bare prefix gives none.
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), is_digit)) return std::nullopt;
    // Parse with the sign so that the most negative number still fits.
    std::string text = (negative ? "-" : "") + std::string(rest);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still overflow: 9223372036854775808 is refused, but fits with a minus
    // before it.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> collect_offline_blob_ids(ByteView body) {
    // The marker and the digits are ASCII, which no invalid UTF-8 sequence contains, so the raw bytes
    // give the same matches as the text with replacement characters.
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    std::vector<std::string> ids;
    std::set<std::string> seen;
    size_t pos = 0;
    while ((pos = text.find(kOfflineBlobPrefix, pos)) != std::string_view::npos) {
        size_t digits = pos + kOfflineBlobPrefix.size();
        size_t end = digits;
        while (end < text.size() && is_digit(text[end])) ++end;
        if (end > digits) {
            std::string id(text.substr(pos, end - pos));
            if (seen.insert(id).second) ids.push_back(std::move(id));
        }
        // The search goes on right behind the prefix. The digits cannot begin another prefix, so
        // no match is lost, and a prefix without digits is passed without looping on it.
        pos = digits;
    }
    return ids;
}

std::vector<std::string> outbox_body_blob_ids(const std::vector<Bytes>& sealed_bodies) {
    std::vector<std::string> ids;
    for (const auto& sealed : sealed_bodies) {
        auto plain = unseal(sealed);
        if (!plain) continue;
        auto found = collect_offline_blob_ids(*plain);
        // Ids are unique within one body only; two bodies that name the same blob list it twice.
        ids.insert(ids.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return ids;
}

Result<std::string> store_offline_blob(OfflineStore& store, std::string_view kind, ByteView data) {
    // Sealed before the lock is taken, so the connection is not held meanwhile and a failure to
    // seal writes no row.
    auto sealed = seal_lasting(data);
    if (!sealed) return std::unexpected(sealed.error());
    auto db = store.connection.lock();
    auto stmt = db->prepare("insert into blobs(kind, data) values(?1, ?2) returning id");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, kind).bind_blob(2, *sealed);
    auto row = insert_returning_id(*db, *stmt);
    if (!row) return std::unexpected(row.error());
    return std::string(kOfflineBlobPrefix) + std::to_string(*row);
}

std::optional<OfflineBlob> load_offline_blob(OfflineStore& store, std::string_view id) {
    auto row = offline_blob_row(id);
    if (!row) return std::nullopt;
    // The lock covers only the read of the row, and the data is opened after its release. No such
    // row, a null column and data that does not open all give none.
    std::optional<std::string> kind;
    std::optional<Bytes> sealed;
    {
        auto db = store.connection.lock();
        auto stmt = db->prepare("select kind, data from blobs where id=?1");
        if (!stmt) return std::nullopt;
        stmt->bind(1, *row);
        if (stmt->step() != Step::row) return std::nullopt;
        kind = stmt->text(0);
        sealed = stmt->blob(1);
    }
    if (!kind || !sealed) return std::nullopt;
    auto plain = unseal(*sealed);
    if (!plain) return std::nullopt;
    return OfflineBlob{std::move(*kind), std::move(*plain)};
}

Status delete_offline_blob(OfflineStore& store, std::string_view id) {
    auto row = offline_blob_row(id);
    if (!row) return ok();
    auto db = store.connection.lock();
    return delete_row(*db, *row);
}

Status release_unused_offline_blobs(OfflineStore& store, ByteView body) {
    auto named = collect_offline_blob_ids(body);
    // A body without ids ends here, which spares reading and opening the whole outbox.
    if (named.empty()) return ok();
    auto db = store.connection.lock();
    // One transaction: the outbox read and the deletions see the same rows.
    return in_transaction(*db, [&]() -> Status {
        // Rows of every account are read, since a blob records no owner. The request being
        // released must have left the outbox before, or its own body keeps its blobs.
        auto stmt = db->prepare("select body from outbox");
        if (!stmt) return std::unexpected(stmt.error());
        std::vector<Bytes> bodies;
        for (;;) {
            auto step = stmt->step();
            if (step == Step::done) break;
            if (step == Step::error) return std::unexpected(stmt->failure());  // an unread outbox may still name any of them
            auto b = stmt->blob(0);
            // A row without a body cannot be searched, so nothing is deleted, and that counts as
            // success.
            if (!b) return ok();
            bodies.push_back(std::move(*b));
        }
        // Compared by row: "offline-blob-03" and "offline-blob-3" name the same blob. A body that does
        // not open may name any of them too.
        std::set<std::int64_t> kept;
        for (const auto& sealed : bodies) {
            auto plain = unseal(sealed);
            if (!plain) return ok();
            for (const auto& id : collect_offline_blob_ids(*plain))
                if (auto row = offline_blob_row(id)) kept.insert(*row);
        }
        // If the body names "offline-blob-3" and "offline-blob-4" and a queued one names
        // "offline-blob-03", kept holds 3 and only row 4 is deleted.
        for (const auto& id : named) {
            auto row = offline_blob_row(id);
            if (!row || kept.contains(*row)) continue;
            if (auto s = delete_row(*db, *row); !s) return s;
        }
        return ok();
    });
}

}  // namespace vn::store
