/*
 * Reads and writes plain text rows of the settings table, with each function holding the
 * connection for a single statement, so that no two calls form one atomic step.
 */
#include "store/settings.h"

namespace vn::store {

std::optional<std::string> get_setting(OfflineStore& store, std::string_view key) {
    auto db = store.connection.lock();
    auto stmt = db->prepare("select value from settings where key=?1");
    if (!stmt) return std::nullopt;
    stmt->bind(1, key);
    // A missing key and a failed step look the same to the caller: both give none.
    if (stmt->step() != Step::row) return std::nullopt;
    return stmt->text(0);
}

Status set_setting(OfflineStore& store, std::string_view key, std::string_view value) {
    auto db = store.connection.lock();
    auto stmt = db->prepare("insert into settings(key,value) values(?1,?2) on conflict(key) do update set value=excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key).bind(2, value);
    return stmt->execute();
}

Status delete_setting(OfflineStore& store, std::string_view key) {
    auto db = store.connection.lock();
    auto stmt = db->prepare("delete from settings where key=?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, key);
    return stmt->execute();
}

Status delete_settings_like(OfflineStore& store, std::string_view name) {
    std::string prefix = std::string(name) + ":";
    auto db = store.connection.lock();
    // Keys that begin with exactly name ":", as a range in byte order (";" follows ":"): no pattern
    // characters, no case folding.
    auto stmt = db->prepare("delete from settings where key=?1 or (key >= ?2 and key < ?3)");
    if (!stmt) return std::unexpected(stmt.error());
    // For the name "device_key" the range runs from "device_key:" up to but not including
    // "device_key;". "device_key:x" lies inside; "device_keys" lies beyond it, because "s" sorts
    // after ";".
    stmt->bind(1, name).bind(2, prefix).bind(3, std::string(name) + ";");
    return stmt->execute();
}

}  // namespace vn::store
