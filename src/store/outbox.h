// The queue side of the outbox: a JMAP write kept while the server is away becomes one row (the body
// and a summary for the listing, both sealed) that the replay sends later, and the ids the offline
// answers hand out for the objects it creates.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "common/result.h"
#include "store/offline_store.h"

namespace vn::store {

// What the outbox listing shows of a queued request.
struct OutboxSummary {
    std::string subject;
    std::vector<std::string> to;  // addresses
    bool sending = false;         // the request submits mail

    bool operator==(const OutboxSummary&) const = default;
};

// {"subject","to","sending"} in this order, compact.
std::string outbox_summary_json(const OutboxSummary& summary);

// The summary of a batch: the body's "summary" first, then each "Email/set" create entry in key order
// (its "subject" and the "email" of each "to" entry win), "sending" when any call is
// "EmailSubmission/set". A body that is not JSON gives the empty summary.
OutboxSummary outbox_summary_of_request(ByteView body);

// "offline-", the row, "-" and the creation key as the request spells it.
std::string offline_id(std::int64_t row, std::string_view creation_key);

// One row as the listing shows it.
struct OutboxEntry {
    std::int64_t id = 0;
    std::string subject;
    std::vector<std::string> to;
    bool sending = false;
    std::int64_t created = 0;
    std::optional<std::string> error;  // none while the row waits

    bool operator==(const OutboxEntry&) const = default;
};

// A waiting row ready to be sent, its body unsealed.
struct OutboxRow {
    std::int64_t id = 0;
    std::string path;
    Bytes body;
    // What an earlier replay of the row did before it was cut short (unsealed); none when nothing.
    std::optional<Bytes> progress;
};

// The rows of the store's active account (rows without owner while none is active), in id order. A
// summary that does not open lists the row with nothing but its id, time and error.
std::vector<OutboxEntry> outbox_entries(OfflineStore& store);
json outbox_entry_json(const std::vector<OutboxEntry>& entries);
// Waiting rows that submit mail, of the active account.
std::int64_t count_pending_outbox(OfflineStore& store);
bool has_pending_outbox(OfflineStore& store);

// The waiting rows of the account in id order; a row whose body does not open stays out (and unmarked).
// A row whose sent mail could not be recorded (delete_sent_outbox_row) is tried to be deleted again first
// and is left out while that fails.
std::vector<OutboxRow> send_outbox_rows(OfflineStore& store, std::string_view account);
[[nodiscard]] Status set_outbox_error(OfflineStore& store, std::int64_t id, std::string_view error);
// Records (sealed) what the replay of the row did so far: from then on the row is never sent as a whole
// again, and the user's retry leaves it alone. Fails with the store's error, or not_found when the row is
// gone (the user deleted it meanwhile).
[[nodiscard]] Status set_outbox_progress(OfflineStore& store, std::int64_t id, std::string_view progress);
// A row whose request went through but whose answer reports a later failure: the error is shown, and
// the row is done (the retry does not send it again).
[[nodiscard]] Status set_outbox_done_with_error(OfflineStore& store, std::int64_t id, std::string_view error);
// Replaces the row's body (sealed) with the text a replay has rewritten so far. Fails as
// set_outbox_progress does; the row then keeps the body it had.
[[nodiscard]] Status store_outbox_body(OfflineStore& store, std::int64_t id, std::string_view body);
// Deletes a row whose request the server accepted. On a failure, which is returned, the store keeps the
// row out of every later send_outbox_rows of this process (and tries the delete again there), so that
// its mail is not sent twice; the caller then marks the row done by a second write
// (set_outbox_done_with_error with `kOutboxSentNotRemoved`), which also holds across a restart, and
// stops the replay with an error the user sees when that fails too.
inline constexpr const char* kOutboxSentNotRemoved = "Gesendet; Eintrag nicht entfernt";
[[nodiscard]] Status delete_sent_outbox_row(OfflineStore& store, std::int64_t id);
// The user's retry and delete: they touch the row only when it belongs to the account; true when a row
// changed, false when none did, or the failure. A row with recorded progress is not retried: its request
// already went through.
[[nodiscard]] Result<bool> retry_outbox_entry(OfflineStore& store, std::int64_t id, std::string_view account);
[[nodiscard]] Result<bool> delete_outbox_entry(OfflineStore& store, std::int64_t id, std::string_view account);

// Every quoted occurrence of `from` becomes `to` as a JSON string.
void replace_quoted(std::string& text, std::string_view from, std::string_view to);
// Rewrites the quoted offline ids of earlier rows to the ids the server gave (table idmap).
void rewrite_offline_ids(OfflineStore& store, std::string& text);
// The ids a row's JMAP answer reports under "created", recorded as offline-<row>-<key> → id. An answer
// that is not JSON records nothing. All of them in one transaction: either every id is recorded or none.
[[nodiscard]] Status record_created_ids(OfflineStore& store, std::int64_t row, ByteView answer);
[[nodiscard]] Status clear_idmap(OfflineStore& store);

// Seals and queues the request for the account (empty: taken over by the next active account); the
// row id the insert itself returned, or the store's error when nothing was written.
Result<std::int64_t> queue_outbox_row(OfflineStore& store, std::string_view account, std::string_view path,
                                      ByteView body, const OutboxSummary& summary);

// The account's rows that hold mail back from a server change: a submission of mail ("sending" in the
// summary) or a row whose replay failed (an error is recorded).
std::int64_t waiting_mail_count(OfflineStore& store, std::string_view account);

}  // namespace vn::store
