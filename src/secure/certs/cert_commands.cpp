/*
 * Answers the desktop commands that list, import and remove the own S/MIME identities and OpenPGP
 * keys. Each command is a coroutine that puts its store and key work into a lambda, awaits it
 * through run_blocking_here and turns the result into the response. An import reads the key
 * material, serializes it to a JSON record, saves that under its fingerprint and wipes the buffer.
 * A list reads the rows back and leaves out those that no longer parse, so one bad row does not
 * fail the whole answer.
 */
#include "secure/certs/cert_commands.h"

#include "common/runtime.h"
#include "core/crypto/secret.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/own_identities.h"
#include "secure/certs/pgp_key.h"
#include "secure/certs/pkcs12.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/secure_rows.h"

namespace vn::secure {

namespace {


json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// A member of another type counts as absent.
std::optional<std::string> text_member(const json& body, std::string_view name) {
    // A body that is an array, a number or null has no named members, so a lookup in it is
    // answered as absent before json_string sees it.
    if (!body.is_object()) return std::nullopt;
    return json_string(body, name);
}

}  // namespace

std::vector<json> collect_smime_list_entries(const std::vector<OwnCert>& certs) {
    std::vector<json> out;
    for (const auto& c : certs) {
        // No summary comes back for a certificate that does not parse or whose subject cannot be
        // written as text; its entry is dropped and the rest of the list still appears.
        auto s = cert_summary(c.cert);
        if (!s) continue;
        out.push_back(json{{"fingerprint", s->fingerprint},
                           {"subject", s->subject},
                           {"email", optional_text(s->email)},
                           {"validTo", s->valid_to},
                           {"kind", "smime"},
                           {"retired", c.retired},
                           // Whether sent mail can be signed and encrypted with it; one that cannot
                           // (an EC key) can still be installed in the system's store.
                           {"usable", can_protect_with(c)}});
    }
    return out;
}

void collect_pgp_list_entries(const std::vector<StoredKey>& keys, std::vector<json>& out) {
    for (const auto& k : keys) {
        if (!k.secret) continue;
        auto info = read_pgp_key(k.armored, k.password);
        if (!info) continue;
        // The entry shares its first members with the S/MIME ones but has no "retired" or
        // "usable". Its validTo is the constant 0, so a reader of the list must look at "kind"
        // before treating the number as a date.
        out.push_back(json{{"fingerprint", info->fingerprint},
                           {"subject", info->email.value_or("")},
                           {"email", optional_text(info->email)},
                           {"validTo", 0},
                           {"kind", "pgp"}});
    }
}

namespace {

// What an answer says of a write that failed: the vault's refusal as it is, any other as "store".
Error kept_failure(const Error& error) { return error.code == "vault_ephemeral" ? error : Error(ErrorKind::store); }

// The answer to an import that could not be kept; the vault's refusal says why in words.
json unkept_answer(const Error& error) {
    json answer{{"ok", false}, {"error", error.code}};
    if (error.code == "vault_ephemeral") answer["message"] = error.message;
    return answer;
}

}  // namespace

Result<CertSummary> store_own_identity(store::OfflineStore& store, const OwnCert& own) {
    auto summary = cert_summary(own.cert);
    // The row is saved under the summary's fingerprint and e-mail address, so a certificate
    // without a summary cannot be stored.
    if (!summary) return fail_coded(ErrorKind::invalid, "unreadable");
    Bytes record = own_cert_to_json_bytes(own);
    auto saved = store::save_own_cert(store, summary->fingerprint, summary->email, record);
    // The record holds the private key as plain JSON, and OwnCert's destructor wipes only its own
    // buffer. Wiping before the result is looked at covers the failure path too.
    crypto::wipe(record);
    if (!store::log_unwritten("own certificate", saved)) return std::unexpected(kept_failure(saved.error()));
    return std::move(*summary);
}

Status store_pgp_key(store::OfflineStore& store, const PgpKeyInfo& info, bool* stored) {
    Bytes record = stored_key_to_json_bytes(info.key);
    auto saved = store::save_pgp_key(store, info.fingerprint, info.email, info.secret, record, stored);
    // This record carries the key's password, so it is wiped whether or not the save worked.
    crypto::wipe(record);
    // A key that could not be kept is no success: it would be missing from the next list.
    if (!store::log_unwritten("OpenPGP key", saved)) return std::unexpected(kept_failure(saved.error()));
    return {};
}

asio::awaitable<ApiResponse> certs_list_command(std::shared_ptr<State> state) {
    auto list = [&state] {
        std::vector<OwnCert> certs;
        for (const auto& row : store::own_certs(*state->store))
            if (auto c = parse_own_cert(row)) certs.push_back(std::move(*c));
        std::vector<StoredKey> keys;
        for (const auto& row : store::pgp_keys_for_account(*state->store))
            if (auto k = read_stored_key_json(row)) keys.push_back(std::move(*k));
        // The S/MIME entries start the vector and the OpenPGP ones are appended to it, which gives
        // the answer its order.
        std::vector<json> entries = collect_smime_list_entries(certs);
        collect_pgp_list_entries(keys, entries);
        return json(std::move(entries));
    };
    // The lambda refers to this coroutine's own `state`, so it has to be awaited here, while the
    // frame is still alive.
    json entries = co_await run_blocking_here(list);
    co_return json_response_ok(json{{"certificates", std::move(entries)}});
}

asio::awaitable<ApiResponse> certs_import_command(std::shared_ptr<State> state, json body) {
    std::string password = text_member(body, "password").value_or("");
    auto import = [&]() -> json {
        // The first member found decides: when "asc" is there but cannot be read, the answer is
        // its error and "p12" is not tried.
        if (auto asc = text_member(body, "asc")) {
            auto info = read_pgp_key(*asc, password);
            if (!info) return json{{"ok", false}, {"error", info.error().code}};
            if (auto saved = store_pgp_key(*state->store, *info); !saved) return unkept_answer(saved.error());
            return json{{"ok", true}, {"email", optional_text(info->email)}, {"secret", info->secret}};
        }
        // An absent or malformed "p12" becomes an empty file, so that read_pkcs12 supplies the
        // error code for it as for other bytes it cannot read.
        Bytes file = base64_decode_opt(text_member(body, "p12")).value_or(Bytes{});
        auto own = read_pkcs12(file, password);
        if (!own) return json{{"ok", false}, {"error", own.error().code}};
        auto summary = store_own_identity(*state->store, *own);
        if (!summary) return unkept_answer(summary.error());
        return json{{"ok", true}, {"email", optional_text(summary->email)}};
    };
    json answer = co_await run_blocking_here(import);
    // The lambda reads `password` by reference, so it can be overwritten only after the await has
    // ended.
    std::fill(password.begin(), password.end(), '\0');
    co_return json_response_ok(answer);
}

asio::awaitable<ApiResponse> certs_remove_command(std::shared_ptr<State> state, json body) {
    // Without a "fingerprint" string nothing is deleted and the answer is still {"ok":true}.
    if (auto fingerprint = text_member(body, "fingerprint")) {
        auto remove = [&] {
            // The request does not say which kind the fingerprint belongs to, so both tables are
            // tried. Each result is taken before the && so that a failed certificate removal does
            // not skip the key removal.
            bool certs = store::log_unwritten("certificate removal", store::delete_cert(*state->store, *fingerprint));
            bool keys = store::log_unwritten("OpenPGP key removal", store::delete_pgp_key(*state->store, *fingerprint));
            return certs && keys;
        };
        if (!co_await run_blocking_here(remove)) co_return refusal_response("store");
    }
    co_return json_response_ok(json{{"ok", true}});
}

// The handlers are plain lambdas that return the command's awaitable and are no coroutines
// themselves. The members of `c` are moved into the command's parameters, so nothing refers to `c`
// once the lambda has returned.
void install_cert_commands(AppCommandHandlers& h) {
    h.install(AppRoute::certs_list, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        return certs_list_command(std::move(c.state));
    });
    h.install(AppRoute::certs_import, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        return certs_import_command(std::move(c.state), std::move(c.body));
    });
    h.install(AppRoute::certs_remove, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        return certs_remove_command(std::move(c.state), std::move(c.body));
    });
}

}  // namespace vn::secure
