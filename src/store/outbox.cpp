#include "store/outbox.h"

#include "common/jmap.h"
#include "platform/clock.h"
#include "store/response_cache.h"
#include "store/rows.h"
#include "store/vault.h"

namespace vn::store {

std::string outbox_summary_json(const OutboxSummary& summary) {
    ordered_json o;
    o["subject"] = summary.subject;
    o["to"] = summary.to;
    o["sending"] = summary.sending;
    return dump_json(o);
}

OutboxSummary outbox_summary_of_request(ByteView body) {
    OutboxSummary summary;
    auto batch = parse_json(body);
    if (!batch) return summary;
    if (batch->is_object()) {
        if (auto given = batch->find("summary"); given != batch->end() && given->is_object()) {
            summary.subject = json_string(*given, "subject").value_or("");
            if (auto to = given->find("to"); to != given->end() && to->is_array())
                for (const auto& t : *to)
                    if (t.is_string()) summary.to.push_back(t.get<std::string>());
        }
    }
    for (const auto& call : jmap_method_calls(*batch)) {
        if (!call.is_array() || call.empty() || !call[0].is_string()) continue;
        const auto& name = call[0].get_ref<const std::string&>();
        if (name == "EmailSubmission/set") summary.sending = true;
        if (name != "Email/set" || call.size() < 2 || !call[1].is_object()) continue;
        auto create = call[1].find("create");
        if (create == call[1].end() || !create->is_object()) continue;
        // json keeps members in byte order of their keys: the last entry with a subject wins.
        for (const auto& entry : *create) {
            if (auto subject = json_string(entry, "subject")) summary.subject = *subject;
            if (!entry.is_object()) continue;
            if (auto to = entry.find("to"); to != entry.end() && to->is_array()) {
                summary.to.clear();
                for (const auto& address : *to)
                    if (auto email = address_email(address)) summary.to.push_back(std::move(*email));
            }
        }
    }
    return summary;
}

std::string offline_id(std::int64_t row, std::string_view creation_key) {
    return "offline-" + std::to_string(row) + "-" + std::string(creation_key);
}

std::optional<std::int64_t> queue_outbox_row(OfflineStore& store, std::string_view account, std::string_view path,
                                             ByteView body, const OutboxSummary& summary) {
    Bytes sealed_body = seal(body);
    Bytes sealed_summary = seal(as_bytes(outbox_summary_json(summary)));
    auto created = static_cast<std::int64_t>(now_unix_seconds());
    auto db = store.connection.lock();
    auto stmt = db->prepare("insert into outbox(path, body, summary, created, account) values(?1, ?2, ?3, ?4, ?5) returning id");
    if (!stmt) return std::nullopt;
    stmt->bind(1, path).bind_blob(2, sealed_body).bind_blob(3, sealed_summary).bind(4, created).bind(5, account);
    return insert_returning_id(*stmt);
}

std::int64_t waiting_mail_count(OfflineStore& store, std::string_view account) {
    std::vector<Bytes> summaries;
    std::int64_t count = 0;
    {
        auto db = store.connection.lock();
        auto stmt = db->prepare("select error is not null, summary from outbox where account=?1");
        if (!stmt) return 0;
        stmt->bind(1, account);
        while (stmt->step() == Step::row) {
            if (stmt->integer(0).value_or(0) != 0) ++count;
            else if (auto summary = stmt->blob(1)) summaries.push_back(std::move(*summary));
        }
    }
    // Unsealed outside the connection's lock.
    for (const Bytes& sealed : summaries) {
        auto plain = unseal(sealed);
        if (!plain) continue;
        auto parsed = parse_json(*plain);
        if (parsed && json_bool(*parsed, "sending").value_or(false)) ++count;
    }
    return count;
}

}  // namespace vn::store
