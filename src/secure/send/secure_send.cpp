#include "secure/send/secure_send.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "common/form_urlencoded.h"
#include "common/jmap.h"
#include "common/runtime.h"
#include "core/crypto/secret.h"
#include "platform/clock.h"
#include "secure/certs/own_identities.h"
#include "secure/certs/pgp_public.h"
#include "secure/composer/compose.h"
#include "secure/composer/submission.h"
#include "secure/protect/pgp_protect.h"
#include "secure/protect/smime_protect.h"
#include "secure/recipients/recipient_certs.h"
#include "secure/recipients/recipient_lookup.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "store/secure_rows.h"

namespace vn::secure {

namespace {

enum class Method : std::uint8_t { smime, pgp };

json refusal_json(std::string_view error) { return json{{"ok", false}, {"error", error}}; }
json refusal_json(std::string_view error, std::string_view detail) {
    return json{{"ok", false}, {"error", error}, {"detail", detail}};
}
// Each address once, in the order and spelling of its first mention: the list tells the user whom to
// fix, and a recipient named in both "to" and "cc" is one recipient to fix.
json missing_answer(std::vector<std::string> missing) {
    std::vector<std::string> once;
    for (auto& address : missing)
        if (std::find(once.begin(), once.end(), address) == once.end()) once.push_back(std::move(address));
    return json{{"ok", false}, {"error", "missing"}, {"missing", std::move(once)}};
}

const json& member(const json& object, std::string_view name) {
    static const json absent;
    if (!object.is_object()) return absent;
    auto it = object.find(name);
    return it == object.end() ? absent : *it;
}

bool is_private_account(const std::optional<std::string>& account_id) {
    return account_id && account_id->starts_with("ext:");
}

// The sender's identities for the address at `now`, and the stored OpenPGP keys read once for the call.
struct Identities {
    std::optional<OwnCert> cert;
    std::optional<StoredKey> pgp;
    std::vector<ReadPgpKey> keys;
};

Identities own_identities(store::OfflineStore& store, const std::string& sender, std::int64_t now) {
    std::vector<OwnCert> certs;
    for (const auto& row : store::own_certs(store))
        if (auto c = parse_own_cert(row)) certs.push_back(std::move(*c));
    Identities own;
    own.cert = find_own_cert_for_sender(protecting_identities(std::move(certs)), sender, now);
    own.keys = read_stored_pgp_keys(store);
    if (const StoredKey* k = pgp_key_for_address(own.keys, sender, true)) own.pgp = *k;
    return own;
}

// The key material of the chosen method, one entry per recipient in order. A recipient whose
// certificate or key cannot be found, read or encrypted to at this moment is missing: passed over, the
// message would go out to someone who cannot read it.
struct Recipients {
    std::vector<Bytes> certs;
    std::vector<PgpPublicKey> keys;
    std::vector<std::string> missing;
};

// The enveloped data sends the content key by RSA key transport only: a certificate with another kind of
// key cannot be encrypted to.
bool has_rsa_key(ByteView der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    if (!x) return false;
    const EVP_PKEY* key = X509_get0_pubkey(x);
    const bool rsa = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    X509_free(x);
    return rsa;
}

Recipients gather_smime(store::OfflineStore& store, const OwnCert& own, const std::vector<std::string>& recipients) {
    Recipients r;
    r.certs.push_back(own.cert);
    for (const auto& address : recipients) {
        auto cert = usable_recipient_cert(store::certs_for_address(store, address), address, platform::unix_now(*store.clock));
        if (cert && has_rsa_key(*cert)) r.certs.push_back(std::move(*cert));
        else r.missing.push_back(address);
    }
    return r;
}

Recipients gather_pgp(const std::vector<ReadPgpKey>& keys, const StoredKey& own,
                      const std::vector<std::string>& recipients, std::int64_t now) {
    Recipients r;
    auto usable = [now](const StoredKey& key) -> std::optional<PgpPublicKey> {
        auto pub = public_key_from_stored(key);
        if (!pub || !can_encrypt_to(*pub, now)) return std::nullopt;
        return pub;
    };
    for (const auto& address : recipients) {
        const StoredKey* key = pgp_key_for_address(keys, address, false);
        auto pub = key ? usable(*key) : std::nullopt;
        if (pub) r.keys.push_back(std::move(*pub));
        else r.missing.push_back(address);
    }
    // Encrypted to the sender as well, so that the sent copy stays readable; a sender's key that cannot
    // take encryption is left out rather than failing the whole message.
    if (auto pub = usable(own)) r.keys.push_back(std::move(*pub));
    return r;
}

ApiRequest local_request(const std::shared_ptr<State>& state, std::string path, std::string path_and_query,
                         std::string content_type, Bytes body) {
    ApiRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.path_and_query = std::move(path_and_query);
    request.headers = {{"content-type", std::move(content_type)}};
    request.body = std::move(body);
    request.state = state;
    return request;
}

// The offline handling answers a batch it queued with the account id "offline".
bool queued_offline(const json& answer) {
    const json& responses = member(answer, "methodResponses");
    if (!responses.is_array() || responses.empty()) return false;
    const json& first = responses[0];
    if (!first.is_array() || first.size() < 2) return false;
    return json_string(first[1], "accountId") == "offline";
}

// What the page asked to send, read once from the command's body.
struct SendOrder {
    std::optional<std::string> account_id;
    bool sign = false;
    bool encrypt = false;
    const json* email = nullptr;
    std::string sent_id;
    json identity_id;
    bool private_account = false;
    std::string sender;
    std::vector<std::string> recipients;
};

SendOrder read_send_order(const json& request) {
    SendOrder order;
    order.account_id = json_string(request, "accountId");
    order.sign = member(request, "sign") == json(true);
    order.encrypt = member(request, "encrypt") == json(true);
    order.email = &member(request, "email");
    order.sent_id = json_string(request, "sentId").value_or("");
    order.identity_id = member(request, "identityId");
    order.private_account = is_private_account(order.account_id);
    const json& email = *order.email;
    const auto from = collect_email_addresses(member(email, "from"));
    if (!from.empty()) order.sender = from.front();
    for (const char* list : {"to", "cc", "bcc"})
        for (auto& address : collect_email_addresses(member(email, list))) order.recipients.push_back(std::move(address));
    return order;
}

// The method and, with encryption, the recipients' key material for it.
struct Protection {
    Method method = Method::smime;
    Recipients to;
};

// S/MIME where the sender has a certificate, unless OpenPGP reaches every recipient while S/MIME does
// not. With the method chosen every recipient's certificate or key is gathered; the addresses that keep
// the message from going, when there are any. Reads the store: on the blocking pool.
std::expected<Protection, std::vector<std::string>> encryption_for(store::OfflineStore& store, const Identities& own,
                                                                   const std::vector<std::string>& recipients) {
    auto uncertified = next_uncertified_recipient_at_send(recipients, store);
    auto keyless = next_recipient_without_pgp_key(recipients, own.keys);
    Protection chosen;
    std::vector<std::string> must_be_empty;
    if (!own.cert) {
        chosen.method = Method::pgp;
        must_be_empty = std::move(keyless);
    } else if (uncertified.empty() || !keyless.empty() || !own.pgp) {
        chosen.method = Method::smime;
        must_be_empty = std::move(uncertified);
    } else {
        chosen.method = Method::pgp;
        must_be_empty = std::move(keyless);
    }
    if (!must_be_empty.empty()) return std::unexpected(std::move(must_be_empty));
    chosen.to = chosen.method == Method::pgp ? gather_pgp(own.keys, *own.pgp, recipients, platform::unix_now(*store.clock))
                                             : gather_smime(store, *own.cert, recipients);
    if (!chosen.to.missing.empty()) return std::unexpected(std::move(chosen.to.missing));
    return chosen;
}

// The attachments' contents by blob id; none when one cannot be fetched, and what was fetched is wiped.
asio::awaitable<std::optional<AttachmentBlobs>> fetch_attachments(const std::shared_ptr<State>& state,
                                                                  const BlobRoad& blob_road, const SendOrder& order) {
    AttachmentBlobs blobs;
    const json& attachments = member(*order.email, "attachments");
    if (!attachments.is_array()) co_return blobs;
    for (const auto& attachment : attachments) {
        auto blob_id = json_string(attachment, "blobId");
        if (!blob_id) continue;
        auto bytes = co_await fetch_blob_for_account(state, blob_road, *blob_id, order.account_id);
        if (!bytes) {
            for (auto& [id, b] : blobs) crypto::wipe(b);
            co_return std::nullopt;
        }
        blobs.insert_or_assign(*blob_id, std::move(*bytes));
    }
    co_return blobs;
}

// The PGP/MIME form: the entity signed and/or encrypted, under the outer headers the split kept back.
// Every form the plain entity takes on the way is wiped.
Result<Bytes> pgp_protect(const Bytes& composed, const SendOrder& order, const Identities& own,
                          const Protection& protection, std::optional<std::string_view> extra, std::int64_t now) {
    ProtectSplit split = split_for_protection(composed);
    Result<Bytes> entity = std::move(split.entity);
    if (order.sign) {
        auto signed_entity = pgp_sign_message(*entity, *own.pgp);
        crypto::wipe(*entity);
        entity = std::move(signed_entity);
    }
    if (entity && order.encrypt) {
        auto encrypted = pgp_encrypt_message(*entity, protection.to.keys, now);
        crypto::wipe(*entity);
        entity = std::move(encrypted);
    }
    if (!entity) return std::unexpected(entity.error());
    auto protected_message = prepend_mime_version(split.outer_headers, extra, *entity);
    crypto::wipe(*entity);
    return protected_message;
}

// Composes the message, protects it by the chosen method and takes the Bcc header off; the attachments'
// contents and the plain message are wiped; `now` is the signing and encryption time. Runs on the
// blocking pool.
std::expected<Bytes, json> protect_message(const SendOrder& order, AttachmentBlobs& blobs, const Identities& own,
                                           const Protection& protection, std::int64_t now) {
    // The user's server takes the client's own header lines; a private account's server sends the
    // message as it is.
    const std::optional<std::string_view> extra =
        order.private_account ? std::nullopt : std::optional<std::string_view>(kSendExtraHeader);
    auto composed = compose_message(*order.email, blobs);
    for (auto& [id, b] : blobs) crypto::wipe(b);
    if (!composed) {
        const Error& e = composed.error();
        return std::unexpected(refusal_json("build", e.message.empty() ? e.code : e.message));
    }
    Result<Bytes> protected_message =
        protection.method == Method::pgp
            ? pgp_protect(*composed, order, own, protection, extra, now)
            : smime_protect(*composed, order.sign ? &*own.cert : nullptr, order.encrypt ? &protection.to.certs : nullptr,
                            now, extra);
    crypto::wipe(*composed);
    if (!protected_message) return std::unexpected(refusal_json("protect", protected_message.error().message));
    return strip_bcc_header(*protected_message);
}

// The protected message uploaded on the local API's road; its blob id, none when the upload failed.
asio::awaitable<std::optional<std::string>> upload_message(const std::shared_ptr<State>& state, const LocalRoad& road,
                                                           const SendOrder& order, Bytes message) {
    std::string upload_target = "/api/upload";
    if (order.account_id) upload_target += "?account=" + form_encode(*order.account_id);
    ApiRequest upload = local_request(state, "/api/upload", std::move(upload_target), "message/rfc822", std::move(message));
    ApiResponse uploaded = co_await road(std::move(upload));
    auto upload_answer = parse_json(uploaded.body);
    co_return upload_answer ? json_string(*upload_answer, "blobId") : std::nullopt;
}

// Import into the sent mailbox and submission in one batch, so that the sent copy and the mail that
// goes out are one message.
json import_and_submit_batch(const SendOrder& order, const std::string& blob_id) {
    json rcpt_to = json::array();
    for (const auto& address : order.recipients) rcpt_to.push_back(json{{"email", address}});
    json import{{"blobId", blob_id}, {"mailboxIds", {{order.sent_id, true}}}, {"keywords", {{"$seen", true}}}};
    json batch{
        {"calls",
         json::array({
             json::array({"Email/import", {{"emails", {{"i", std::move(import)}}}}, "i"}),
             json::array({"EmailSubmission/set",
                          {{"create",
                            {{"s",
                              {{"identityId", order.identity_id},
                               {"emailId", "#i"},
                               {"envelope", {{"mailFrom", {{"email", order.sender}}}, {"rcptTo", std::move(rcpt_to)}}}}}}}},
                          "s"}),
         })},
        {"summary", {{"subject", member(*order.email, "subject")}, {"to", order.recipients}}},
    };
    if (order.account_id) batch["accountId"] = *order.account_id;
    return batch;
}

}  // namespace

asio::awaitable<json> secure_send(std::shared_ptr<State> state, json request, LocalRoad road, BlobRoad blob_road) {
    const SendOrder order = read_send_order(request);

    const std::int64_t now = platform::unix_now(*state->store->clock);
    auto find_identities = [&] { return own_identities(*state->store, order.sender, now); };
    Identities own = co_await run_blocking_here(find_identities);
    if (!own.cert && !own.pgp) co_return refusal_json("no_certificate");

    Protection protection;
    protection.method = own.cert ? Method::smime : Method::pgp;
    if (order.encrypt) {
        // The server is asked for the recipients' certificates; a private account has no server to ask.
        if (!order.private_account) co_await fetch_recipient_certs(state, order.recipients);
        auto choose = [&] { return encryption_for(*state->store, own, order.recipients); };
        auto chosen = co_await run_blocking_here(choose);
        if (!chosen) co_return missing_answer(std::move(chosen.error()));
        protection = std::move(*chosen);
    }

    auto blobs = co_await fetch_attachments(state, blob_road, order);
    if (!blobs) co_return refusal_json("attachment");

    auto protect = [&] { return protect_message(order, *blobs, own, protection, platform::unix_now(*state->store->clock)); };
    auto message = co_await run_blocking_here(protect);
    if (!message) co_return std::move(message.error());

    auto blob_id = co_await upload_message(state, road, order, std::move(*message));
    if (!blob_id) co_return refusal_json("upload");

    json batch = import_and_submit_batch(order, *blob_id);
    ApiRequest submit = local_request(state, "/api/jmap", "/api/jmap", "application/json", to_bytes(dump_json(batch)));
    ApiResponse submitted = co_await road(std::move(submit));

    if (auto error = jmap_response_error(submitted.body)) co_return refusal_json("refused", *error);
    if (submitted.status != 200) co_return refusal_json("server");
    co_return json{{"ok", true}, {"queued", queued_offline(parse_json(submitted.body).value_or(json()))}};
}

void install_send_commands(AppCommandHandlers& h, LocalRoad road, BlobRoad blob_road) {
    h.install(AppRoute::smime_send, [road = std::move(road), blob_road = std::move(blob_road)](
                                        AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await secure_send(std::move(c.state), std::move(c.body), road, blob_road);
        co_return json_response_ok(answer);
    });
}

}  // namespace vn::secure
