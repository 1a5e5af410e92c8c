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

// Seals and queues the request for the account (empty: taken over by the next active account); the
// row id the insert itself returned, none when nothing was written.
std::optional<std::int64_t> queue_outbox_row(OfflineStore& store, std::string_view account, std::string_view path,
                                             ByteView body, const OutboxSummary& summary);

// The account's rows that hold mail back from a server change: a submission of mail ("sending" in the
// summary) or a row whose replay failed (an error is recorded).
std::int64_t waiting_mail_count(OfflineStore& store, std::string_view account);

}  // namespace vn::store
