/*
 * Answers a request to open one stored message. The active account and session generation are read
 * first, then the raw message is fetched, and one blocking job does the rest: it reads keys, opens
 * the message, judges revocation, updates the stored peer certificates and builds the JSON.
 * SecureOpenState carries the verdict through these steps, so their order matters: a revocation
 * must be known before the signer's certificate may be saved. The client for revocation lists is
 * process-wide state behind a mutex.
 */
#include "secure/open/open_command.h"

#include <mutex>

#include "common/ascii.h"
#include "common/form_urlencoded.h"
#include "common/runtime.h"
#include "core/crypto/secret.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/revocation.h"
#include "secure/open/secure_open.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/blobs.h"
#include "store/secure_rows.h"

namespace vn::secure {

namespace {

std::mutex crl_client_mutex;
std::shared_ptr<gate::HttpClient> crl_client_override;

// Returns a shared_ptr copy, so a client replaced by set_signer_crl_client during a fetch lives
// until that fetch lets go of it.
std::shared_ptr<gate::HttpClient> signer_crl_client() {
    std::lock_guard lock(crl_client_mutex);
    return crl_client_override ? crl_client_override : crl_http_client();
}

ApiResponse open_error(std::string_view code) { return json_response_ok(json{{"error", code}}); }

struct OpenKeys {
    std::vector<OwnCert> own;
    std::vector<Bytes> confirmed;
    std::vector<StoredKey> pgp;
};

// Rows that do not parse are skipped, so one bad entry does not stop a message from opening. Of
// the three lists, only the confirmed peer certificates are read by the given account.
OpenKeys read_open_keys(store::OfflineStore& db, const std::string& account) {
    OpenKeys k;
    for (const auto& row : store::own_certs(db))
        if (auto c = parse_own_cert(row)) k.own.push_back(std::move(*c));
    k.confirmed = store::confirmed_peer_certs(db, account);
    for (const auto& row : store::pgp_keys_for_account(db))
        if (auto s = read_stored_key_json(row)) k.pgp.push_back(std::move(*s));
    return k;
}

// Compares the whole encoded certificate byte for byte, so a renewed certificate for the same
// address does not count as the same one.
bool is_own_end_entity(const Bytes& cert, const std::vector<OwnCert>& own) {
    return std::ranges::any_of(own, [&](const OwnCert& o) { return o.cert == cert; });
}

void forget_cert(store::OfflineStore& db, const Bytes& cert) {
    // A distrusted certificate left stored is judged again at the next open.
    if (auto s = cert_summary(cert)) store::log_unwritten("distrusted certificate's removal", store::delete_cert(db, s->fingerprint));
}

// Chain first, lists second: the addresses come from the sender's certificate, so nothing is fetched
// for a certificate that does not chain to a trusted root. The list client sends no cookies or
// credentials and speaks http and https only.
void judge_revocation(SecureOpenState& st, const OpenKeys& keys, store::OfflineStore& db) {
    if (!st.signature_ok || !st.signer_cert) return;
    if (!check_signer_chain(*st.signer_cert, st.certificates, keys.own, st.check_time)) return;
    // The refresh gives back the list addresses, and the cache is then asked for those same
    // addresses. Any verdict other than Revoked leaves the state as it was.
    auto urls = refresh_signer_crls(*st.signer_cert, signer_crl_client());
    auto crls = cached_crls_for(urls);
    if (check_signer_revoked(*st.signer_cert, st.certificates, keys.own, crls, std::int64_t(st.check_time)) !=
        RevocationVerdict::Revoked)
        return;
    // The caller tests revoked before it saves, so a certificate removed here is not stored again
    // in the same run, even when the user asked to trust it.
    st.revoked = true;
    st.trusted = false;
    if (!is_own_end_entity(*st.signer_cert, keys.own)) forget_cert(db, *st.signer_cert);
}

}  // namespace

asio::awaitable<std::optional<Bytes>> fetch_blob_for_account(std::shared_ptr<State> state, const BlobRoad& road,
                                                             std::string blob_id, std::optional<std::string> account_id) {
    // The store is asked first, and the road is used only when it holds no such blob.
    auto offline = [&] { return store::load_offline_blob(*state->store, blob_id); };
    if (auto blob = co_await run_blocking_here(offline)) co_return std::move(blob->data);
    std::string path = "/api/blob/" + form_encode(blob_id) + "?name=mail&type=application/octet-stream";
    // Encoding keeps an id from adding parameters of its own: "a&b" goes out as "a%26b".
    if (account_id) path += "&account=" + form_encode(*account_id);
    co_return co_await road(std::move(state), std::move(path));
}

asio::awaitable<ApiResponse> smime_open_command(std::shared_ptr<State> state, json body, BlobRoad road) {
    // A body that is no object counts as empty, and text() treats a field that is not a string as
    // absent.
    if (!body.is_object()) body = json::object();
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto it = body.find(name);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::optional<std::string> account_id = text("accountId");
    const std::string blob_id = text("blobId").value_or("");
    auto read_account = [&] { return store::active_account_key(*state->store); };
    const std::string account = co_await run_blocking_here(read_account);
    // Taken before the fetch, so that a session switch at any later await shows as a different
    // number when the certificate is about to be saved.
    const std::uint64_t generation = state->gate->generation.load();

    std::optional<Bytes> raw = co_await fetch_blob_for_account(state, road, blob_id, account_id);
    // The same cap as a private account's IMAP fetch, which cannot have a larger message either: nothing
    // past it is parsed or decrypted, whichever road brought it.
    if (raw && raw->size() > kMaxOpenedContent) {
        // Wiped before the reset frees the memory. An oversized message then ends like a failed
        // fetch, as "unavailable".
        crypto::wipe(*raw);
        raw.reset();
    }
    if (!raw) co_return open_error("unavailable");

    const std::optional<std::string> from = text("from");
    // Only the JSON value true counts; "true" or 1 does not.
    const bool trust = body.contains("trust") && body["trust"] == json(true);
    auto open = [&]() -> json {
        OpenKeys keys = read_open_keys(*state->store, account);
        auto opened = open_secure_message(*raw, keys.own, keys.pgp, keys.confirmed, *state->store->clock);
        // Done before the error check, so the fetched bytes are wiped whether or not the message
        // opened.
        crypto::wipe(*raw);
        if (!opened) return json{{"error", opened.error().code}};
        SecureOpenState& st = *opened;
        judge_revocation(st, keys, *state->store);
        if (st.distrusted && st.signer_cert) forget_cert(*state->store, *st.signer_cert);
        if (st.signer_cert && st.signature_ok && !st.revoked && !st.distrusted && (trust || st.trusted)) {
            auto s = cert_summary(*st.signer_cert);
            // A session switch during the open stores nothing: the certificate would land under another account.
            if (s && s->email && signer_matches(s->email, from) && state->gate->generation.load() == generation) {
                bool saved = store::log_unwritten("signer's certificate",
                                                  store::save_peer_cert(*state->store, account, s->fingerprint, *s->email, *st.signer_cert));
                // The trust the user gave shows only once it is kept: the next open would not know it.
                if (trust && saved &&
                    store::log_unwritten("signer's confirmation", store::confirm_peer_cert(*state->store, account, s->fingerprint)))
                    st.trusted = true;
            }
        }
        return secure_open_result_json(st, from);
    };
    // The job uses this coroutine's locals by reference, which holds because the coroutine waits
    // here until it has finished.
    json answer = co_await run_blocking_here(open);
    co_return json_response_ok(answer);
}

// A null client brings back the default one.
void set_signer_crl_client(std::shared_ptr<gate::HttpClient> client) {
    std::lock_guard lock(crl_client_mutex);
    crl_client_override = std::move(client);
}

void install_open_commands(AppCommandHandlers& h, BlobRoad road) {
    h.install(AppRoute::smime_open, [road = std::move(road)](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        // The road is copied for each call, since the installed handler needs it again for the
        // next.
        return smime_open_command(std::move(c.state), std::move(c.body), road);
    });
}

}  // namespace vn::secure
