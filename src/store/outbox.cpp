/*
 * Turns JMAP requests made offline into sealed rows of the table outbox and carries each row
 * through to its deletion. The state of a row lies in two columns: one with an error is not handed
 * out for sending, and recorded progress keeps the user's retry away from it. Rows are handed out
 * in id order, and the ids an answer reports must go through record_created_ids before
 * rewrite_offline_ids can put them into the text of a later row. Sealing and unsealing are done
 * while the connection is not locked, and that lock and the one of `sent_unrecorded` are never
 * held together.
 */
#include "store/outbox.h"

#include <set>

#include "common/jmap.h"
#include "platform/clock.h"
#include "store/response_cache.h"
#include "store/rows.h"
#include "store/vault.h"

namespace vn::store {

// The text that queue_outbox_row seals into the row. entry_of and waiting_mail_count look its
// members up by name again, so a renamed key must change there too, and rows already queued still
// carry the old one.
std::string outbox_summary_json(const OutboxSummary& summary) {
    ordered_json o;
    o["subject"] = summary.subject;
    o["to"] = summary.to;
    o["sending"] = summary.sending;
    return dump_json(o);
}

// Later finds overwrite earlier ones, member by member. With a "summary" of subject "A" to x@y and
// one create entry that has subject "B" but no "to", the result is "B", still to x@y.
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
    // Calls of an unexpected shape are skipped one at a time, so one odd call does not cost the
    // listing what the others tell.
    for (const auto& call : jmap_method_calls(*batch)) {
        if (!call.is_array() || call.empty() || !call[0].is_string()) continue;
        const auto& name = call[0].get_ref<const std::string&>();
        // Tested before the arguments are looked at: the name alone makes the request count as
        // mail.
        if (name == "EmailSubmission/set") summary.sending = true;
        if (name != "Email/set" || call.size() < 2 || !call[1].is_object()) continue;
        auto create = call[1].find("create");
        if (create == call[1].end() || !create->is_object()) continue;
        // json keeps members in byte order of their keys: the last entry with a subject wins.
        for (const auto& entry : *create) {
            if (auto subject = json_string(entry, "subject")) summary.subject = *subject;
            if (!entry.is_object()) continue;
            if (auto to = entry.find("to"); to != entry.end() && to->is_array()) {
                // The list is replaced, not extended: an entry's "to" array drops the addresses
                // found before, even when it is empty itself.
                summary.to.clear();
                for (const auto& address : *to)
                    if (auto email = address_email(address)) summary.to.push_back(std::move(*email));
            }
        }
    }
    return summary;
}

// Row 12 and key "m1" give "offline-12-m1". The row number keeps equal creation keys of two
// requests apart. record_created_ids builds the same text for the idmap, and rewrite_offline_ids
// searches for its beginning, so the form can only change in all of these together.
std::string offline_id(std::int64_t row, std::string_view creation_key) {
    return "offline-" + std::to_string(row) + "-" + std::string(creation_key);
}

namespace {

// For callers that already hold the connection's lock. A statement that matches no row succeeds
// too, so deleting a row that is already gone counts as done.
Status run_on_row(Database& db, std::string_view sql, std::int64_t id) {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id);
    return stmt->execute();
}

Status run_on_row(OfflineStore& store, std::string_view sql, std::int64_t id) {
    auto db = store.connection.lock();
    return run_on_row(*db, sql, id);
}

// Deletes the sent rows whose delete failed before; those still there stay in the set.
void retry_unrecorded_deletes(OfflineStore& store) {
    // A copy, so that the set's lock is free again before the connection's is taken.
    std::set<std::int64_t> ids = *store.sent_unrecorded.lock();
    if (ids.empty()) return;
    std::vector<std::int64_t> done;
    {
        auto db = store.connection.lock();
        for (std::int64_t id : ids)
            if (run_on_row(*db, "delete from outbox where id=?1", id)) done.push_back(id);
    }
    // Only the ids deleted here are erased. The set is not written back from the copy, because
    // delete_sent_outbox_row may have added an id in the meantime.
    auto held = store.sent_unrecorded.lock();
    for (std::int64_t id : done) held->erase(id);
}

// For statements that take the id as ?1 and the account as ?2. The count of changed rows belongs
// to the connection's last write, so it is read before the lock is given up.
Result<bool> run_on_own_row(OfflineStore& store, std::string_view sql, std::int64_t id, std::string_view account) {
    auto db = store.connection.lock();
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, account);
    if (auto s = stmt->execute(); !s) return std::unexpected(s.error());
    return db->changes() > 0;
}

// Seals the text (outside the lock) and writes it as ?2 of the row ?1; not_found when no row changed.
Status seal_into_row(OfflineStore& store, std::string_view sql, std::int64_t id, std::string_view text) {
    auto sealed = seal_lasting(as_bytes(text));
    if (!sealed) return std::unexpected(sealed.error());
    auto db = store.connection.lock();
    auto stmt = db->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind_blob(2, *sealed);
    if (auto s = stmt->execute(); !s) return s;
    // An update that finds no row is no error to the engine. Without this test the caller would
    // take progress or a body as stored although the row was deleted meanwhile.
    if (db->changes() != 1) return fail(ErrorKind::not_found, "no outbox row " + std::to_string(id));
    return ok();
}

// Starts with the columns that need no key and returns early with just those when the summary
// cannot be read. Such an entry has `sending` false, so count_pending_outbox leaves it out.
OutboxEntry entry_of(std::int64_t id, std::int64_t created, std::optional<std::string> error, const Bytes& sealed) {
    OutboxEntry entry;
    entry.id = id;
    entry.created = created;
    entry.error = std::move(error);
    auto plain = unseal(sealed);
    if (!plain) return entry;
    auto summary = parse_json(*plain);
    if (!summary) return entry;
    entry.subject = json_string(*summary, "subject").value_or("");
    if (summary->is_object())
        if (auto to = summary->find("to"); to != summary->end() && to->is_array())
            for (const auto& t : *to)
                if (t.is_string()) entry.to.push_back(t.get<std::string>());
    entry.sending = json_bool(*summary, "sending").value_or(false);
    return entry;
}

}  // namespace

std::vector<OutboxEntry> outbox_entries(OfflineStore& store) {
    std::string account = active_account_key(store);
    struct Raw {
        std::int64_t id, created;
        std::optional<std::string> error;
        Bytes summary;
    };
    std::vector<Raw> raw;
    {
        auto db = store.connection.lock();
        auto stmt = db->prepare("select id, summary, created, error from outbox where account=?1 order by id");
        if (!stmt) return {};
        stmt->bind(1, account);
        while (stmt->step() == Step::row) {
            auto id = stmt->integer(0);
            auto summary = stmt->blob(1);
            auto created = stmt->integer(2);
            auto error = stmt->text(3);
            // An error column that is neither null nor text leaves the row out.
            if (!id || !summary || !created || (!error && stmt->blob(3))) continue;
            raw.push_back({*id, *created, std::move(error), std::move(*summary)});
        }
    }
    // Unsealing happens outside the lock.
    std::vector<OutboxEntry> entries;
    entries.reserve(raw.size());
    for (auto& r : raw) entries.push_back(entry_of(r.id, r.created, std::move(r.error), r.summary));
    return entries;
}

json outbox_entry_json(const std::vector<OutboxEntry>& entries) {
    json list = json::array();
    for (const auto& e : entries) {
        list.push_back(json{{"id", e.id},
                            {"subject", e.subject},
                            {"to", e.to},
                            {"sending", e.sending},
                            {"created", e.created},
                            {"error", e.error ? json(*e.error) : json(nullptr)}});
    }
    return list;
}

// Takes the flag from the sealed summary, so every row of the account is unsealed for one count.
std::int64_t count_pending_outbox(OfflineStore& store) {
    std::int64_t n = 0;
    for (const auto& e : outbox_entries(store))
        if (!e.error && e.sending) ++n;
    return n;
}

// Broader than count_pending_outbox: a waiting row that submits no mail makes this true while that
// count stays 0. It also does the work of send_outbox_rows, including another try at the deletes
// that failed before.
bool has_pending_outbox(OfflineStore& store) { return !send_outbox_rows(store, active_account_key(store)).empty(); }

std::vector<OutboxRow> send_outbox_rows(OfflineStore& store, std::string_view account) {
    retry_unrecorded_deletes(store);
    // Read after the retry, so that it names only rows whose delete is still owed, and copied
    // before the connection is locked.
    const std::set<std::int64_t> held = *store.sent_unrecorded.lock();
    struct Raw {
        std::int64_t id;
        std::string path;
        Bytes body;
        std::optional<Bytes> progress;
    };
    std::vector<Raw> raw;
    {
        auto db = store.connection.lock();
        auto stmt = db->prepare("select id, path, body, progress from outbox where error is null and account=?1 order by id");
        if (!stmt) return {};
        stmt->bind(1, account);
        while (stmt->step() == Step::row) {
            auto id = stmt->integer(0);
            auto path = stmt->text(1);
            auto body = stmt->blob(2);
            // A null progress column stays none here, which tells the replay that the row has not
            // been started. Rows with progress but no error are handed out as well, so that a
            // replay cut short can be finished.
            if (id && path && body && !held.contains(*id)) raw.push_back({*id, std::move(*path), std::move(*body), stmt->blob(3)});
        }
    }
    std::vector<OutboxRow> rows;
    for (auto& r : raw) {
        auto plain = unseal(r.body);
        if (!plain) continue;
        std::optional<Bytes> progress;
        if (r.progress) {
            // Progress that no longer opens still says the request went through: the row is not sent.
            progress = unseal(*r.progress);
            if (!progress) continue;
        }
        rows.push_back({r.id, std::move(r.path), std::move(*plain), std::move(progress)});
    }
    return rows;
}

// The text is stored unsealed, so the listing can show it even when the summary does not open.
// From then on the filter "error is null" in send_outbox_rows passes the row over until
// retry_outbox_entry clears it. A row that is gone is not reported, unlike in set_outbox_progress.
Status set_outbox_error(OfflineStore& store, std::int64_t id, std::string_view error) {
    auto db = store.connection.lock();
    auto stmt = db->prepare("update outbox set error=?2 where id=?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, error);
    return stmt->execute();
}

Status set_outbox_progress(OfflineStore& store, std::int64_t id, std::string_view progress) {
    return seal_into_row(store, "update outbox set progress=?2 where id=?1", id, progress);
}

Status set_outbox_done_with_error(OfflineStore& store, std::int64_t id, std::string_view error) {
    // The progress is kept when a replay recorded some; else a bare mark.
    auto mark = seal_lasting(as_bytes(std::string_view("{}")));
    // The mark is sealed like real progress, since send_outbox_rows unseals whatever the column
    // holds.
    if (!mark) return std::unexpected(mark.error());
    auto db = store.connection.lock();
    // Both columns change in one statement, so the row never shows the error while still open to a
    // retry. A null progress becomes the mark; progress recorded earlier stays as it is.
    auto stmt = db->prepare("update outbox set error=?2, progress=coalesce(progress, ?3) where id=?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, id).bind(2, error).bind_blob(3, *mark);
    return stmt->execute();
}

Status store_outbox_body(OfflineStore& store, std::int64_t id, std::string_view body) {
    return seal_into_row(store, "update outbox set body=?2 where id=?1", id, body);
}

Status delete_sent_outbox_row(OfflineStore& store, std::int64_t id) {
    // run_on_row has released the connection by the time it returns, so the set's lock below is
    // taken alone.
    auto deleted = run_on_row(store, "delete from outbox where id=?1", id);
    if (deleted) return deleted;
    // Its mail went out: whatever the caller manages to write next, this process never hands it out again.
    store.sent_unrecorded.lock()->insert(id);
    return deleted;
}

// False covers three cases the caller cannot tell apart: no such row, a row of another account, or
// recorded progress.
Result<bool> retry_outbox_entry(OfflineStore& store, std::int64_t id, std::string_view account) {
    return run_on_own_row(store, "update outbox set error=null where id=?1 and account=?2 and progress is null", id, account);
}

Result<bool> delete_outbox_entry(OfflineStore& store, std::int64_t id, std::string_view account) {
    return run_on_own_row(store, "delete from outbox where id=?1 and account=?2", id, account);
}

// The quotes belong to the needle, so an id is not found inside a longer one: replacing
// offline-3-a by M7 in ["offline-3-a","offline-3-ab"] gives ["M7","offline-3-ab"]. The search goes
// on behind each hit in the old text, so inserted text is not searched again.
void replace_quoted(std::string& text, std::string_view from, std::string_view to) {
    std::string needle = "\"" + std::string(from) + "\"";
    // Written as a JSON string, so that an id holding a quote or backslash cannot break the document.
    std::string replacement = dump_json(json(std::string(to)));
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
        out.append(text, pos, hit - pos);
        out += replacement;
    }
    // The needle holds at least its two quotes, so after a hit `pos` is above 0. Zero means there
    // was none, and the text stays as it is.
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

void rewrite_offline_ids(OfflineStore& store, std::string& text) {
    // A text without any offline id returns here, before the connection is locked and the whole
    // table is read.
    if (text.find("\"offline-") == std::string::npos) return;
    auto db = store.connection.lock();
    auto stmt = db->prepare("select queued, real from idmap");
    if (!stmt) return;
    while (stmt->step() == Step::row) {
        auto queued = stmt->text(0);
        auto real = stmt->text(1);
        if (queued && real) replace_quoted(text, *queued, *real);
    }
}

Status record_created_ids(OfflineStore& store, std::int64_t row, ByteView answer) {
    auto parsed = parse_json(answer);
    if (!parsed || !parsed->is_object()) return ok();
    auto responses = parsed->find("methodResponses");
    if (responses == parsed->end() || !responses->is_array()) return ok();
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& response : *responses) {
        if (!response.is_array() || response.size() < 2 || !response[1].is_object()) continue;
        auto created = response[1].find("created");
        if (created == response[1].end() || !created->is_object()) continue;
        // For row 5, a response with "created": {"d1": {"id": "M9"}} gives the pair offline-5-d1
        // and M9. The method's name is not looked at, so objects of every kind are recorded.
        for (const auto& [key, object] : created->items())
            if (auto id = json_string(object, "id")) pairs.emplace_back(offline_id(row, key), std::move(*id));
    }
    if (pairs.empty()) return ok();
    auto db = store.connection.lock();
    // Takes the engine's write lock at once, so a database busy with another writer fails here,
    // before the first insert.
    if (auto s = db->exec("begin immediate"); !s) return s;
    Status recorded = ok();
    for (const auto& [queued, real] : pairs) {
        auto stmt = db->prepare("insert or replace into idmap(queued, real) values(?1, ?2)");
        if (!stmt) {
            recorded = std::unexpected(stmt.error());
            break;
        }
        stmt->bind(1, queued).bind(2, real);
        if (recorded = stmt->execute(); !recorded) break;
    }
    if (recorded) recorded = db->exec("commit");
    // Ends the transaction on the shared connection, as the next "begin" would fail inside an open
    // one. `recorded` keeps the first error; the outcome of the rollback does not replace it.
    if (!recorded) (void)db->exec("rollback");  // nothing to undo when the failed commit ended it already
    return recorded;
}

// Empties the table for all accounts. An offline id still standing in a queued body can no longer
// be translated afterwards.
Status clear_idmap(OfflineStore& store) {
    auto db = store.connection.lock();
    return db->exec("delete from idmap");
}

Result<std::int64_t> queue_outbox_row(OfflineStore& store, std::string_view account, std::string_view path,
                                      ByteView body, const OutboxSummary& summary) {
    // A body that cannot be sealed ends the call before anything is written, so no request is
    // queued in the clear.
    auto sealed_body = seal_lasting(body);
    if (!sealed_body) return std::unexpected(sealed_body.error());
    Bytes sealed_summary = seal(as_bytes(outbox_summary_json(summary)));
    auto created = platform::unix_now(*store.clock);
    auto db = store.connection.lock();
    auto stmt = db->prepare("insert into outbox(path, body, summary, created, account) values(?1, ?2, ?3, ?4, ?5) returning id");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, path).bind_blob(2, *sealed_body).bind_blob(3, sealed_summary).bind(4, created).bind(5, account);
    return insert_returning_id(*db, *stmt);
}

// With one failed row, one waiting submission and one waiting change that sends nothing, the
// result is 2, where count_pending_outbox gives 1 for the active account. A waiting row whose
// summary does not open is not counted.
std::int64_t waiting_mail_count(OfflineStore& store, std::string_view account) {
    std::vector<Bytes> summaries;
    std::int64_t count = 0;
    {
        auto db = store.connection.lock();
        auto stmt = db->prepare("select error is not null, summary from outbox where account=?1");
        if (!stmt) return 0;
        stmt->bind(1, account);
        while (stmt->step() == Step::row) {
            // A row with an error counts whatever its summary says, so only the others are kept
            // for unsealing, and no row counts twice.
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
