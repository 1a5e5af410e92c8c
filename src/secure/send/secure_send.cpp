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
        auto cert = usable_recipient_cert(store::certs_for_address(store, address), address,
                                          std::int64_t(now_unix_seconds()));
        if (cert && has_rsa_key(*cert)) r.certs.push_back(std::move(*cert));
        else r.missing.push_back(address);
    }
    return r;
}

Recipients gather_pgp(const std::vector<ReadPgpKey>& keys, const StoredKey& own,
                      const std::vector<std::string>& recipients) {
    Recipients r;
    const std::int64_t now = std::int64_t(now_unix_seconds());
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

}  // namespace

asio::awaitable<json> secure_send(std::shared_ptr<State> state, json request, LocalRoad road, BlobRoad blob_road) {
    const std::optional<std::string> account_id = json_string(request, "accountId");
    const bool sign = member(request, "sign") == json(true);
    const bool encrypt = member(request, "encrypt") == json(true);
    const json& email = member(request, "email");
    const std::string sent_id = json_string(request, "sentId").value_or("");
    const json identity_id = member(request, "identityId");
    const bool private_account = is_private_account(account_id);

    const auto from = collect_email_addresses(member(email, "from"));
    const std::string sender = from.empty() ? std::string() : from.front();
    std::vector<std::string> recipients;
    for (const char* list : {"to", "cc", "bcc"})
        for (auto& address : collect_email_addresses(member(email, list))) recipients.push_back(std::move(address));

    // The sender's identities.
    const std::int64_t now = std::int64_t(now_unix_seconds());
    auto find_identities = [&] { return own_identities(*state->store, sender, now); };
    Identities own = co_await run_blocking_here(find_identities);
    if (!own.cert && !own.pgp) co_return refusal_json("no_certificate");

    // The method, and with encryption every recipient's certificate or key.
    Method method = own.cert ? Method::smime : Method::pgp;
    Recipients to;
    if (encrypt) {
        if (!private_account) co_await fetch_recipient_certs(state, recipients);
        auto choose = [&]() -> std::vector<std::string> {
            auto uncertified = next_uncertified_recipient_at_send(recipients, *state->store);
            auto keyless = next_recipient_without_pgp_key(recipients, own.keys);
            std::vector<std::string> must_be_empty;
            if (!own.cert) {
                method = Method::pgp;
                must_be_empty = std::move(keyless);
            } else if (uncertified.empty() || !keyless.empty() || !own.pgp) {
                method = Method::smime;
                must_be_empty = std::move(uncertified);
            } else {
                method = Method::pgp;
                must_be_empty = std::move(keyless);
            }
            if (!must_be_empty.empty()) return must_be_empty;
            to = method == Method::pgp ? gather_pgp(own.keys, *own.pgp, recipients)
                                       : gather_smime(*state->store, *own.cert, recipients);
            return std::move(to.missing);
        };
        auto missing = co_await run_blocking_here(choose);
        if (!missing.empty()) co_return missing_answer(std::move(missing));
    }

    // Attachments.
    AttachmentBlobs blobs;
    if (const json& attachments = member(email, "attachments"); attachments.is_array())
        for (const auto& attachment : attachments) {
            auto blob_id = json_string(attachment, "blobId");
            if (!blob_id) continue;
            auto bytes = co_await fetch_blob_for_account(state, blob_road, *blob_id, account_id);
            if (!bytes) {
                for (auto& [id, b] : blobs) crypto::wipe(b);
                co_return refusal_json("attachment");
            }
            blobs.insert_or_assign(*blob_id, std::move(*bytes));
        }

    // Compose, protect, take the Bcc header off.
    const std::optional<std::string_view> extra =
        private_account ? std::nullopt : std::optional<std::string_view>(kSendExtraHeader);
    auto protect = [&]() -> std::expected<Bytes, json> {
        auto composed = compose_message(email, blobs);
        for (auto& [id, b] : blobs) crypto::wipe(b);
        if (!composed) {
            const Error& e = composed.error();
            return std::unexpected(refusal_json("build", e.message.empty() ? e.code : e.message));
        }
        const std::int64_t signing_time = std::int64_t(now_unix_seconds());
        Result<Bytes> protected_message;
        if (method == Method::pgp) {
            ProtectSplit split = split_for_protection(*composed);
            Result<Bytes> entity = std::move(split.entity);
            if (sign) {
                auto signed_entity = pgp_sign_message(*entity, *own.pgp);
                crypto::wipe(*entity);
                entity = std::move(signed_entity);
            }
            if (entity && encrypt) {
                auto encrypted = pgp_encrypt_message(*entity, to.keys, std::int64_t(now_unix_seconds()));
                crypto::wipe(*entity);
                entity = std::move(encrypted);
            }
            if (entity) {
                protected_message = prepend_mime_version(split.outer_headers, extra, *entity);
                crypto::wipe(*entity);
            } else {
                protected_message = std::unexpected(entity.error());
            }
        } else {
            protected_message = smime_protect(*composed, sign ? &*own.cert : nullptr, encrypt ? &to.certs : nullptr,
                                              signing_time, extra);
        }
        crypto::wipe(*composed);
        if (!protected_message) return std::unexpected(refusal_json("protect", protected_message.error().message));
        return strip_bcc_header(*protected_message);
    };
    auto message = co_await run_blocking_here(protect);
    if (!message) co_return std::move(message.error());

    // Upload.
    std::string upload_target = "/api/upload";
    if (account_id) upload_target += "?account=" + form_encode(*account_id);
    ApiRequest upload =
        local_request(state, "/api/upload", std::move(upload_target), "message/rfc822", std::move(*message));
    ApiResponse uploaded = co_await road(std::move(upload));
    auto upload_answer = parse_json(uploaded.body);
    auto blob_id = upload_answer ? json_string(*upload_answer, "blobId") : std::nullopt;
    if (!blob_id) co_return refusal_json("upload");

    // Import into the sent mailbox and submit, one batch.
    json rcpt_to = json::array();
    for (const auto& address : recipients) rcpt_to.push_back(json{{"email", address}});
    json import{{"blobId", *blob_id}, {"mailboxIds", {{sent_id, true}}}, {"keywords", {{"$seen", true}}}};
    json batch{
        {"calls",
         json::array({
             json::array({"Email/import", {{"emails", {{"i", std::move(import)}}}}, "i"}),
             json::array({"EmailSubmission/set",
                          {{"create",
                            {{"s",
                              {{"identityId", identity_id},
                               {"emailId", "#i"},
                               {"envelope", {{"mailFrom", {{"email", sender}}}, {"rcptTo", std::move(rcpt_to)}}}}}}}},
                          "s"}),
         })},
        {"summary", {{"subject", member(email, "subject")}, {"to", recipients}}},
    };
    if (account_id) batch["accountId"] = *account_id;
    ApiRequest submit = local_request(state, "/api/jmap", "/api/jmap", "application/json", to_bytes(dump_json(batch)));
    ApiResponse submitted = co_await road(std::move(submit));

    // The answer.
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
