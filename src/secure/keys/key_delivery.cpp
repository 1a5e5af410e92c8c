/*
 * Turns a server answer into stored identities and keys. Each entry is decoded, opened with the
 * device key and parsed as JSON, then read with the password it carries and written to the store.
 * A damaged entry is passed over so that it does not hold back the others, while a store error
 * ends the run. Both lists draw on one envelope budget.
 */
#include "secure/keys/key_delivery.h"

#include "common/encoding.h"
#include "gate/device_key.h"
#include "secure/certs/cert_commands.h"
#include "secure/certs/pkcs12.h"
#include "secure/keys/key_envelope.h"

namespace vn::secure {

namespace {

// base64url without padding: text with "=" is refused.
std::optional<Bytes> unpadded_base64url(const json& entry, std::string_view name) {
    auto text = json_string(entry, name);
    if (!text || text->find('=') != std::string::npos) return std::nullopt;
    return base64url_decode(*text);
}

// The plaintext of one envelope as a JSON object, or none.
std::optional<json> open_entry(const gate::DeviceKey& key, const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto enc = unpadded_base64url(entry, "enc");
    auto ciphertext = unpadded_base64url(entry, "ciphertext");
    if (!enc || !ciphertext) return std::nullopt;
    auto plain = open_key_envelope(key, *enc, *ciphertext);
    if (!plain) return std::nullopt;
    auto parsed = parse_json_no_duplicates(as_chars(plain->view()));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

// A missing member or one of the wrong type gives the empty array, so the caller's loop just runs
// zero times. It is static because the function returns a reference.
const json& array_member(const json& answer, std::string_view name) {
    static const json empty = json::array();
    if (!answer.is_object()) return empty;
    auto it = answer.find(name);
    return it != answer.end() && it->is_array() ? *it : empty;
}

void wipe_text(std::string& text) { crypto::wipe(text.data(), text.size()); }

}  // namespace

Result<int> store_delivered_keys(store::OfflineStore& store, const gate::DeviceKey& device_key, const json& answer) {
    int added = 0;
    // Every envelope taken costs a private-key operation; the rest waits for the next fetch.
    std::size_t taken = 0;
    // Counts envelopes tried, not stored: 200 certificates leave 56 places for PGP keys, and
    // entries that fail to open use up places too.
    auto take = [&taken] { return taken++ < kMaxDeliveredEnvelopes; };
    for (const json& entry : array_member(answer, "certificates")) {
        if (!take()) break;
        auto plain = open_entry(device_key, entry);
        if (!plain) continue;
        auto p12 = json_string(*plain, "p12");
        auto password = json_string(*plain, "password");
        auto file = p12 ? base64_decode(*p12) : std::nullopt;
        if (!file || !password) continue;  // the password is required here, unlike in a user import
        auto own = read_pkcs12(*file, *password);
        // Wiped before the result is looked at, so the skip path below leaves neither the file nor
        // the password behind.
        crypto::wipe(*file);
        wipe_text(*password);
        if (!own) continue;
        // Read from the outer entry, not from the decrypted object; a missing or non-boolean value
        // means false.
        own->retired = entry.contains("retired") && entry["retired"].is_boolean() && entry["retired"].get<bool>();
        auto saved = store_own_identity(store, *own);
        crypto::wipe(own->key);
        if (!saved && saved.error().is(ErrorKind::store)) return std::unexpected(saved.error());
        if (saved) ++added;
    }
    for (const json& entry : array_member(answer, "pgp")) {
        if (!take()) break;
        auto plain = open_entry(device_key, entry);
        if (!plain) continue;
        auto armored = json_string(*plain, "armored");
        auto password = json_string(*plain, "password");
        if (!armored || !password) continue;
        auto info = read_pgp_key(*armored, *password);
        wipe_text(*armored);
        wipe_text(*password);
        if (!info) continue;
        bool stored = false;
        // Unlike in the loop above, an error of any kind from storing ends the run here.
        if (auto saved = store_pgp_key(store, *info, &stored); !saved) return std::unexpected(saved.error());
        if (stored) ++added;  // a public key that nothing kept is not counted
    }
    return added;
}

}  // namespace vn::secure
