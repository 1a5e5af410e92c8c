/*
 * Fetches recipients' certificates into the store and tells whether a sender can sign and which
 * recipients still lack a certificate. The check settles the sender's side first, then lets the
 * fetch finish, then reads the store: the fetch hands nothing back, so what it found shows only in
 * that last read. The state's recipient_queries, shared by concurrent calls, holds for each
 * account and address the instant until which the server is not asked again. It is touched under
 * `with` and not held across a wait, while store work goes through run_blocking_here.
 */
#include "secure/recipients/recipient_certs.h"

#include "common/ascii.h"
#include "common/runtime.h"
#include "common/white_space.h"
#include "gate/forward.h"
#include "platform/clock.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/own_identities.h"
#include "secure/recipients/recipient_lookup.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "store/secure_rows.h"

namespace vn::secure {

namespace {

// Stores each delivered certificate that reads, is still valid and names the address it came for.
void keep_delivered(store::OfflineStore& store, const std::string& account, const json& certificates) {
    // One reading of the clock serves the whole delivery, so its entries are judged alike.
    const std::int64_t now = platform::unix_now(*store.clock);
    for (const auto& entry : certificates) {
        if (!entry.is_object()) continue;
        auto email = json_string(entry, "email");
        auto der = base64_decode_opt(json_string(entry, "der"));
        if (!email || !der) continue;
        auto summary = cert_summary(*der);
        // The end of validity is exclusive: a certificate ending at 1000 is kept at 999 and
        // dropped at 1000.
        if (!summary || now >= summary->valid_to) continue;
        auto names = cert_email_addresses(*der);
        // Without this a certificate could be filed under an address it does not name. One that
        // names no address at all is dropped here as well.
        if (std::ranges::none_of(names, [&](const std::string& n) { return ascii_iequals(n, *email); })) continue;
        // Not kept, the certificate is asked of the server again at the next check.
        store::log_unwritten("recipient's certificate", store::save_peer_cert(store, account, summary->fingerprint, *email, *der));
    }
}

}  // namespace

// Overwriting matters: after a failure the retry instant is earlier than the pause it replaces,
// and a plain insert would leave the longer one standing.
void remember_recipient_query(RecipientQueries& queries, std::string key, std::chrono::steady_clock::time_point until) {
    queries.insert_or_assign(std::move(key), until);
}

asio::awaitable<void> fetch_recipient_certs(std::shared_ptr<State> state, std::vector<std::string> addresses) {
    const auto now = state->gate->env.steady->now();
    auto read_account = [&] { return store::active_account_key(*state->store); };
    const std::string account = co_await run_blocking_here(read_account);
    // Taken before the request and compared after it: an answer that arrives under another
    // generation counts as failed and is not stored.
    const std::uint64_t generation = state->gate->generation.load();

    std::vector<std::string> asked, keys;
    // The pause is entered before the request goes out, so a second call running meanwhile does
    // not ask for the same addresses. An address repeated in the list is skipped likewise, since
    // it meets the instant just written.
    state->recipient_queries.with([&](RecipientQueries& queries) {
        for (const auto& address : addresses) {
            std::string lowered = ascii_lowered(std::string(trim_white_space(address)));
            std::string key = account + "|" + lowered;
            if (auto it = queries.find(key); it != queries.end() && it->second > now) continue;
            remember_recipient_query(queries, key, now + kRecipientQueryPause);
            asked.push_back(std::move(lowered));
            keys.push_back(std::move(key));
        }
    });
    if (asked.empty()) co_return;

    // Built before the await: g++ 12 cannot keep a literal's temporaries across one.
    std::string method = "POST", path = "/api/app/recipient-certs";
    HeaderPairs headers{{"content-type", "application/json"}};
    Bytes body = to_bytes(json{{"emails", asked}}.dump());
    auto answer = co_await gate::forward_to_server(state->gate, generation, std::move(method), std::move(path),
                                                   std::move(headers), std::move(body), false);
    bool failed = !answer || state->gate->generation.load() != generation;
    if (!failed) {
        const std::uint16_t status = answer->status;
        // The server has no certificates for these or refuses the question: the 600 s stand.
        if (status == 403 || status == 404 || status == 409) co_return;
        std::optional<json> parsed;
        // Another status, such as 500, leaves `parsed` empty and ends in the short retry, as does
        // a 200 without a "certificates" array. An empty array is an answer, and the long pause
        // stands.
        if (status == 200) parsed = parse_json(answer->body);
        const json* certificates =
            parsed && parsed->is_object() ? json_member(*parsed, "certificates", json::value_t::array) : nullptr;
        if (certificates) {
            // `certificates` points into `parsed`, so `parsed` has to live until this work is
            // done. The certificates are filed under the account the question was asked for.
            auto keep = [&] { keep_delivered(*state->store, account, *certificates); };
            co_await run_blocking_here(keep);
            co_return;
        }
        failed = true;
    }
    // Read anew, so the 30 s run from the failure: a request failing after 20 s may be repeated 50
    // s after its start instead of 600.
    const auto retry = state->gate->env.steady->now() + kRecipientQueryRetry;
    state->recipient_queries.with([&](RecipientQueries& queries) {
        // Covers just the keys this call entered; addresses skipped above keep their instants.
        for (auto& key : keys) remember_recipient_query(queries, std::move(key), retry);
    });
}

std::vector<std::string> collect_address_strings(const json& to) {
    std::vector<std::string> out;
    if (!to.is_array()) return out;
    for (const auto& element : to)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

asio::awaitable<json> certs_check_command(std::shared_ptr<State> state, json body) {
    const std::string from = member_text(body, "from").value_or("");
    const std::int64_t now = platform::unix_now(*state->store->clock);
    // A certificate settles the question, and OpenPGP keys are read only when none is found. Rows
    // that cannot be parsed are passed over.
    auto can_sign = [&] {
        std::vector<OwnCert> certs;
        for (const auto& row : store::own_certs(*state->store))
            if (auto c = parse_own_cert(row)) certs.push_back(std::move(*c));
        if (find_own_cert_for_sender(protecting_identities(std::move(certs)), from, now)) return true;
        std::vector<StoredKey> keys;
        for (const auto& row : store::pgp_keys_for_account(*state->store))
            if (auto k = read_stored_key_json(row)) keys.push_back(std::move(*k));
        return has_own_pgp_key_for(keys, from, now);
    };
    const bool own = co_await run_blocking_here(can_sign);
    auto it = body.find("to");
    // A body without "to" counts as an empty list, which leaves nothing missing.
    std::vector<std::string> addresses = collect_address_strings(it == body.end() ? json(nullptr) : *it);
    auto account_id = member_text(body, "accountId");
    // An id such as "ext:7" skips the server and is answered from the store alone; a body without
    // an account id does ask.
    if (!(account_id && account_id->starts_with("ext:"))) co_await fetch_recipient_certs(state, addresses);
    // Looks at S/MIME certificates alone: a recipient with just an OpenPGP key is listed as
    // missing, though such a key counts for the sender's "own".
    auto missing_now = [&] { return next_uncertified_recipient(addresses, *state->store, now); };
    std::vector<std::string> missing = co_await run_blocking_here(missing_now);
    co_return json{{"own", own}, {"missing", std::move(missing)}};
}

void install_recipient_commands(AppCommandHandlers& h) {
    // State and body are moved into the command's coroutine, which owns them across its waits.
    h.install(AppRoute::certs_check, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        json answer = co_await certs_check_command(std::move(c.state), std::move(c.body));
        co_return json_response_ok(answer);
    });
}

}  // namespace vn::secure
