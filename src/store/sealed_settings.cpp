/*
 * Carries a secret value through three forms: sealed bytes, base64 text and a text row in the
 * settings table; reading undoes them in reverse.
 */
#include "store/sealed_settings.h"

#include "common/encoding.h"
#include "store/settings.h"
#include "store/vault.h"

namespace vn::store {

std::optional<Bytes> read_sealed_setting(OfflineStore& store, std::string_view key) {
    auto text = get_setting(store, key);
    if (!text) return std::nullopt;
    auto sealed = base64_decode(*text);
    if (!sealed) return std::nullopt;
    // get_setting has given the connection back by now, so unsealing, which may first have to load
    // the key, runs without holding it.
    return unseal(*sealed);
}

Status write_sealed_setting(OfflineStore& store, std::string_view key, ByteView plain) {
    // Sealing may load the key from the credential store: do it before taking "Speicher".
    auto sealed = seal_lasting(plain);
    if (!sealed) return std::unexpected(sealed.error());
    std::string text = base64_encode(*sealed);
    auto db = store.connection.lock();
    auto stmt = db->prepare("insert into settings(key,value) values(?1,?2) on conflict(key) do update set value=excluded.value");
    // Only the message of a database error is kept; it goes out under the store kind.
    if (!stmt) return fail(ErrorKind::store, stmt.error().message);
    stmt->bind(1, key).bind(2, text);
    if (auto written = stmt->execute(); !written) return fail(ErrorKind::store, written.error().message);
    return ok();
}

}  // namespace vn::store
