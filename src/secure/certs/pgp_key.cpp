/*
 * Turns armored text and a password into a checked key record. The text is loaded as a secret key
 * first and, if that gives none, as a public key into a new store. The primary key's signatures
 * are then verified, and a secret key must also unlock with the password before fingerprint and
 * address are read. RNP reports success as zero, so a bare call used as a condition means failure.
 * The handles depend on the store they came from and are declared after it, so they are released
 * first.
 */
#include "secure/certs/pgp_key.h"

#include <cstring>
#include <memory>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "secure/certs/rnp_handle.h"

namespace vn::secure {

namespace {

using Signature = RnpHandle<rnp_signature_handle_t, rnp_signature_handle_destroy>;
using Uid = RnpHandle<rnp_uid_handle_t, rnp_uid_handle_destroy>;

std::string take_text(char* s) { return rnp_take_text(s); }

bool load(rnp_ffi_t ffi, std::string_view text, std::uint32_t flags) {
    return rnp_load_armored(ffi, text, flags) == RNP_SUCCESS;
}

bool verifies(rnp_signature_handle_t sig) {
    // An expired signature still counts as genuine here: this asks whether the key is intact, not
    // whether it is current.
    rnp_result_t r = rnp_signature_is_valid(sig, 0);
    return r == RNP_SUCCESS || r == RNP_ERROR_SIGNATURE_EXPIRED;
}

// Every self certification of every user id verifies (certifications by others cannot be checked
// here), and every subkey has at least one binding signature that verifies.
bool signatures_verify(rnp_key_handle_t primary) {
    // The primary's key id tells its own certifications from those made by other keys in the loop
    // below.
    std::string own_id;
    {
        char* id = nullptr;
        if (rnp_key_get_keyid(primary, &id)) return false;
        own_id = take_text(id);
    }
    size_t uids = 0;
    if (rnp_key_get_uid_count(primary, &uids)) return false;
    for (size_t u = 0; u < uids; ++u) {
        Uid uid;
        size_t sigs = 0;
        if (rnp_key_get_uid_handle_at(primary, u, &uid.h) || rnp_uid_get_signature_count(uid.h, &sigs)) return false;
        for (size_t s = 0; s < sigs; ++s) {
            Signature sig;
            char* signer = nullptr;
            if (rnp_uid_get_signature_at(uid.h, s, &sig.h) || rnp_signature_get_keyid(sig.h, &signer)) return false;
            // The id comparison comes first, so a certification by another key is passed over
            // without being verified, while a single bad one of its own rejects the whole key.
            if (take_text(signer) == own_id && !verifies(sig.h)) return false;
        }
    }
    size_t subkeys = 0;
    if (rnp_key_get_subkey_count(primary, &subkeys)) return false;
    for (size_t i = 0; i < subkeys; ++i) {
        RnpKey sub;
        size_t sigs = 0;
        if (rnp_key_get_subkey_at(primary, i, &sub.h) || rnp_key_get_signature_count(sub.h, &sigs)) return false;
        // One good binding is enough, and the loop stops there. Signatures of other types, such as
        // a revocation, neither bind the subkey nor reject it. A key without subkeys skips this
        // loop and passes.
        bool bound = false;
        for (size_t s = 0; s < sigs && !bound; ++s) {
            Signature sig;
            char* type = nullptr;
            if (rnp_key_get_signature_at(sub.h, s, &sig.h) || rnp_signature_get_type(sig.h, &type)) return false;
            bound = take_text(type) == "subkey binding" && verifies(sig.h);
        }
        if (!bound) return false;
    }
    return true;
}

// Signs a few fixed bytes and discards the output; only success matters. The key must be unlocked
// beforehand, as read_pgp_key does, since signing needs the secret material.
bool probe_signature(rnp_ffi_t ffi, rnp_key_handle_t key) {
    static constexpr std::uint8_t kProbe[] = {'p', 'r', 'o', 'b', 'e'};
    rnp_input_t input = nullptr;
    rnp_output_t output = nullptr;
    rnp_op_sign_t op = nullptr;
    // The chain stops at the first failing step. Handles not yet created stay null, so the cleanup
    // below frees just those that exist, the operation before the input and output it uses.
    bool ok = rnp_input_from_memory(&input, kProbe, sizeof kProbe, false) == RNP_SUCCESS &&
              rnp_output_to_null(&output) == RNP_SUCCESS &&
              rnp_op_sign_create(&op, ffi, input, output) == RNP_SUCCESS &&
              rnp_op_sign_add_signature(op, key, nullptr) == RNP_SUCCESS && rnp_op_sign_execute(op) == RNP_SUCCESS;
    if (op) rnp_op_sign_destroy(op);
    if (output) rnp_output_destroy(output);
    if (input) rnp_input_destroy(input);
    return ok;
}

std::optional<std::string> first_user_id(rnp_key_handle_t primary) {
    size_t uids = 0;
    if (rnp_key_get_uid_count(primary, &uids) || uids == 0) return std::nullopt;
    Uid uid;
    void* data = nullptr;
    size_t size = 0;
    if (rnp_key_get_uid_handle_at(primary, 0, &uid.h) || rnp_uid_get_data(uid.h, &data, &size)) return std::nullopt;
    // User ids are raw bytes from the key, so they are repaired to UTF-8 before the address is
    // taken. The copy is made before the buffer is freed.
    std::string out = utf8_repaired(std::string_view(static_cast<const char*>(data), size));
    rnp_buffer_destroy(data);
    return out;
}

}  // namespace

std::optional<std::string> email_of_user_id(std::string_view user_id) {
    std::string_view text = trim_white_space(user_id);
    std::size_t open = text.rfind('<'), close = text.rfind('>');
    std::string_view piece = text;
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        piece = text.substr(open + 1, close - open - 1);
    if (piece.find('@') == std::string_view::npos) return std::nullopt;
    return ascii_lowered(std::string(trim_white_space(piece)));
}

Result<PgpKeyInfo> read_pgp_key(std::string_view armored, std::string_view password) {
    const auto unreadable = [] { return fail_coded(ErrorKind::invalid, "unreadable"); };
    RnpFfi store;
    if (!rnp_new_store(store)) return unreadable();

    bool secret = false;
    size_t count = 0;
    // A successful load is not enough: the count must show that a secret key really arrived,
    // otherwise the text is tried as a public key.
    if (load(store.h, armored, RNP_LOAD_SAVE_SECRET_KEYS) && !rnp_get_secret_key_count(store.h, &count) &&
        count > 0) {
        secret = true;
    } else {
        // The second attempt starts with an empty store, so nothing left by the first load can
        // affect the count or the choice of primary.
        RnpFfi fresh;
        if (!rnp_new_store(fresh)) return unreadable();
        std::swap(store.h, fresh.h);
        if (!load(store.h, armored, RNP_LOAD_SAVE_PUBLIC_KEYS) || rnp_get_public_key_count(store.h, &count) ||
            count == 0)
            return unreadable();
    }
    RnpKey primary;
    if (!rnp_first_primary(store.h, primary)) return unreadable();
    if (secret) {
        bool has_secret = false;
        // Secret material in the store may belong to a subkey alone; the primary must have its
        // own, because it is the key unlocked and probed below.
        if (rnp_key_have_secret(primary.h, &has_secret) || !has_secret) return unreadable();
    }
    if (!signatures_verify(primary.h)) return unreadable();

    if (secret) {
        std::string pass(password);
        bool unlocked = rnp_key_unlock(primary.h, pass.c_str()) == RNP_SUCCESS;
        std::fill(pass.begin(), pass.end(), '\0');
        // RNP signs only with a key it holds valid; one without any self signature (no user id) it does
        // not, and for such a key the unlock, which checks the secret's integrity, is the password test.
        bool valid = false;
        bool probe = rnp_key_is_valid(primary.h, &valid) == RNP_SUCCESS && valid;
        // A key that is not valid now, for example an expired one, skips the probe and is accepted
        // on the unlock alone.
        if (!unlocked || (probe && !probe_signature(store.h, primary.h)))
            return fail_coded(ErrorKind::crypto, "password");
        rnp_key_lock(primary.h);
    }

    PgpKeyInfo info;
    char* fp = nullptr;
    if (rnp_key_get_fprint(primary.h, &fp)) return unreadable();
    info.fingerprint = ascii_lowered(take_text(fp));
    if (auto uid = first_user_id(primary.h)) info.email = email_of_user_id(*uid);
    info.secret = secret;
    info.key.armored = std::string(armored);
    // A password given along with a public key is dropped, not stored.
    info.key.password = secret ? std::string(password) : std::string();
    info.key.secret = secret;
    return info;
}

}  // namespace vn::secure
