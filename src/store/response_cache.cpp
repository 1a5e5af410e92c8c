#include "store/response_cache.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "common/sha256.h"
#include "platform/clock.h"
#include "store/offline_store.h"
#include "store/vault.h"

namespace vn::store {

namespace {

// The write itself; `at` is when the answer came. With `still_wanted`, nothing is written unless it says
// yes under the store's lock.
Status write_cache_row(OfflineStore& store, std::string_view account_key, std::string_view part, std::uint16_t status,
                       const CachedHeaders& headers, ByteView body, std::int64_t at,
                       const std::function<bool()>* still_wanted = nullptr);
Status write_sealed_rows(OfflineStore& store, const std::vector<std::pair<std::string, SealedBuffer>>& rows, std::int64_t at,
                         const std::function<bool()>* still_wanted);
std::optional<std::pair<std::string, SealedBuffer>> sealed_row(std::string_view account_key, std::string_view part,
                                                        std::uint16_t status, const CachedHeaders& headers, ByteView body);

// The row count and the total stored size counted from the table itself, for when the totals the
// triggers keep cannot be read.
std::pair<std::int64_t, std::int64_t> counted_totals(Database& db) {
    if (auto stmt = db.prepare("select count(*), coalesce(sum(size),0) from cache"); stmt && stmt->step() == Step::row)
        return {stmt->integer(0).value_or(0), stmt->integer(1).value_or(0)};
    return {0, 0};
}

}  // namespace

std::string cache_request_hash(std::string_view method, std::string_view path_and_query, ByteView body) {
    // The body is not copied to make the key: the method and path go first as one part where they fit.
    static constexpr std::uint8_t kSeparator[1] = {0};
    const ByteView separator(kSeparator, 1);
    std::array<std::uint8_t, 256> head;
    if (method.size() + path_and_query.size() + 2 > head.size())
        return sha256_hex({as_bytes(method), separator, as_bytes(path_and_query), separator, body});
    std::uint8_t* at = std::copy(method.begin(), method.end(), head.data());
    *at++ = 0;
    at = std::copy(path_and_query.begin(), path_and_query.end(), at);
    *at++ = 0;
    return sha256_hex({ByteView(head.data(), std::size_t(at - head.data())), body});
}

bool is_jmap_read_method(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kReadSuffixes{"/get", "/query", "/changes", "/queryChanges",
                                                                  "/parse"};
    for (auto suffix : kReadSuffixes)
        if (name.ends_with(suffix)) return true;
    return false;
}

bool jmap_calls_all_reads(const json& batch) {
    if (!batch.is_object()) return false;
    auto calls = batch.find("calls");
    if (calls == batch.end() || !calls->is_array() || calls->empty()) return false;
    for (const auto& call : *calls) {
        if (!call.is_array() || call.empty() || !call[0].is_string()) return false;
        if (!is_jmap_read_method(call[0].get_ref<const std::string&>())) return false;
    }
    return true;
}

bool jmap_calls_all_reads(ByteView body) {
    auto batch = parse_json(body);
    return batch && jmap_calls_all_reads(*batch);
}

bool is_cacheable_workspace_op(const json& op) {
    static constexpr std::array<std::string_view, 11> kReadOps{
        "products",   "prefs.get",     "app.policy",           "notice",      "files.config", "files.list",
        "qv.policy",  "orvane.status", "archive.capabilities", "booking.get", "passkey.list"};
    auto name = json_string(op, "op");
    if (!name) return false;
    for (auto read : kReadOps)
        if (*name == read) return true;
    return false;
}

bool is_cacheable_workspace_op(ByteView body) {
    auto op = parse_json(body);
    return op && is_cacheable_workspace_op(*op);
}

std::vector<json> jmap_method_calls(const json& batch) {
    if (!batch.is_object()) return {};
    auto calls = batch.find("calls");
    if (calls == batch.end() || !calls->is_array()) return {};
    return std::vector<json>(calls->begin(), calls->end());
}

std::vector<json> jmap_method_calls(ByteView body) {
    auto batch = parse_json(body);
    return batch ? jmap_method_calls(*batch) : std::vector<json>{};
}

namespace {

// The plain form up to the body: the length and the JSON part.
std::optional<Bytes> encoded_head(std::uint16_t status, const CachedHeaders& headers, std::size_t room_for_body = 0) {
    json list = json::array();
    for (const auto& [name, value] : headers) list.push_back(json::array({name, value}));
    // json keeps members in byte order of their names: "headers" comes before "status".
    std::string text = dump_json(json{{"headers", std::move(list)}, {"status", status}});
    if (text.size() > 0xffffffffu) return std::nullopt;
    Bytes plain;
    plain.reserve(4 + text.size() + room_for_body);
    auto n = static_cast<std::uint32_t>(text.size());
    for (int shift : {24, 16, 8, 0}) plain.push_back(static_cast<std::uint8_t>(n >> shift));
    plain.insert(plain.end(), text.begin(), text.end());
    return plain;
}

}  // namespace

std::optional<Bytes> encode_cached_response(std::uint16_t status, const CachedHeaders& headers, ByteView body) {
    auto plain = encoded_head(status, headers, body.size());
    if (plain) plain->insert(plain->end(), body.begin(), body.end());
    return plain;
}

std::optional<CachedResponse> decode_cached_response(ByteView plain) {
    if (plain.size() <= 3) return std::nullopt;
    std::uint64_t n = (std::uint64_t(plain[0]) << 24) | (std::uint64_t(plain[1]) << 16) | (std::uint64_t(plain[2]) << 8) |
                      std::uint64_t(plain[3]);
    if (plain.size() < n + 4) return std::nullopt;
    auto meta = parse_json(plain.subspan(4, n));
    if (!meta || !meta->is_object()) return std::nullopt;
    auto headers = meta->find("headers");
    if (headers == meta->end() || !headers->is_array()) return std::nullopt;
    auto status = meta->find("status");
    if (status == meta->end() || !status->is_number_integer()) return std::nullopt;
    if (!status->is_number_unsigned() && status->get<std::int64_t>() < 0) return std::nullopt;
    CachedResponse out;
    out.status = static_cast<std::uint16_t>(status->get<std::uint64_t>() & 0xffff);
    for (const auto& h : *headers) {
        if (!h.is_array() || h.size() < 2 || !h[0].is_string() || !h[1].is_string()) continue;
        out.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
    out.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(n + 4), plain.end());
    return out;
}

Status cache_put(OfflineStore& store, std::string_view account_key, std::string_view part, const CachedResponse& answer) {
    return cache_put(store, account_key, part, answer.status, answer.headers, answer.body);
}

Status cache_put(OfflineStore& store, std::string_view account_key, std::string_view part, std::uint16_t status,
                 const CachedHeaders& headers, ByteView body) {
    // Older writes of the same key that still wait must not land over this one.
    drain_cache_writes(store);
    return write_cache_row(store, account_key, part, status, headers, body, platform::unix_now(*store.clock));
}

Status cache_put_if(OfflineStore& store, std::string_view account_key, std::string_view part, std::uint16_t status,
                    const CachedHeaders& headers, ByteView body, const std::function<bool()>& still_wanted) {
    drain_cache_writes(store);
    return write_cache_row(store, account_key, part, status, headers, body, platform::unix_now(*store.clock),
                    &still_wanted);
}

namespace {

CacheQueued queued_outcome(PendingCacheWrites::Pushed pushed) {
    switch (pushed) {
    case PendingCacheWrites::Pushed::runner_needed:
        return CacheQueued::drain_needed;
    case PendingCacheWrites::Pushed::waiting:
        return CacheQueued::waiting;
    case PendingCacheWrites::Pushed::over_bound:
        break;
    }
    return CacheQueued::over_bound;
}

}  // namespace

CacheQueued queue_cache_put(OfflineStore& store, std::string account_key, std::string part, CachedResponse answer,
                            std::function<bool()> still_wanted) {
    if (account_key.empty() || answer.body.size() > kCacheMaxBody) return CacheQueued::not_kept;
    auto at = platform::unix_now(*store.clock);
    std::size_t bytes = answer.body.size();
    for (const auto& [name, value] : answer.headers) bytes += name.size() + value.size();
    std::string key = account_key + "|" + part;
    auto pushed = store.cache_writes.push(
        std::move(key), bytes,
        [account_key = std::move(account_key), part = std::move(part), answer = std::move(answer), at,
         still_wanted = std::move(still_wanted)](OfflineStore& s) {
            // An answer that could not be kept is read from the server next time; nobody waits on it, so
            // only the log tells why.
            log_unwritten("kept answer", write_cache_row(s, account_key, part, answer.status, answer.headers, answer.body, at, &still_wanted));
        });
    return queued_outcome(pushed);
}

CacheQueued queue_cache_rows(OfflineStore& store, std::string account_key, std::vector<CacheRow> rows,
                             std::function<bool()> still_wanted) {
    std::erase_if(rows, [](const CacheRow& r) { return r.answer.body.size() > kCacheMaxBody; });
    if (account_key.empty() || rows.empty()) return CacheQueued::not_kept;
    auto at = platform::unix_now(*store.clock);
    std::size_t bytes = 0;
    std::vector<std::string> keys;
    for (const auto& r : rows) {
        bytes += r.answer.body.size();
        for (const auto& [name, value] : r.answer.headers) bytes += name.size() + value.size();
        keys.push_back(account_key + "|" + r.part);
    }
    auto pushed = store.cache_writes.push_rows(
        std::move(keys), bytes,
        [account_key = std::move(account_key), rows = std::move(rows), at, still_wanted = std::move(still_wanted)](OfflineStore& s) {
            // Sealed before the store's lock is taken: only the writes hold it.
            std::vector<std::pair<std::string, SealedBuffer>> sealed;
            for (const auto& r : rows)
                if (auto row = sealed_row(account_key, r.part, r.answer.status, r.answer.headers, r.answer.body))
                    sealed.push_back(std::move(*row));
            // Bodies that could not be kept are fetched again on the next reading; the log tells why.
            log_unwritten("kept messages", write_sealed_rows(s, sealed, at, &still_wanted));
        });
    return queued_outcome(pushed);
}

void relieve_cache_writes(OfflineStore& store) { store.cache_writes.relieve(store); }

namespace {

// The statements of the writes of one transaction, kept with the connection: prepared on the first write
// and then run again, so that a write pays for parsing its SQL (the upsert with both triggers' programs,
// most of a small write's work) once per connection, not once per write.
class CacheRowWriter {
public:
    explicit CacheRowWriter(Database& db) : db_(db) {}
    // Nothing borrowed stays bound, and no statement holds anything of the connection past the writer.
    ~CacheRowWriter() {
        for (Statement* used : {upsert_, evict_, stats_})
            if (used) used->reset_and_unbind();
    }
    CacheRowWriter(const CacheRowWriter&) = delete;
    CacheRowWriter& operator=(const CacheRowWriter&) = delete;

    // One row's write; stops at the first failure.
    // The sealed bytes are bound where they are: they stay until the writer ends.
    Status replace_and_trim(const std::string& key, ByteView sealed, std::int64_t at, std::uint64_t limit) {
        // An upsert rather than "insert or replace" (which deletes without firing the delete trigger): a
        // replaced row passes the update trigger, which keeps the table's totals, and the row is rewritten
        // once instead of deleted and inserted again.
        auto upsert = statement(upsert_,
                                "insert into cache(key, value, size, at) values(?1, ?2, ?3, ?4) on conflict(key) do update "
                                "set value=excluded.value, size=excluded.size, at=excluded.at");
        if (!upsert) return std::unexpected(upsert.error());
        (*upsert)->bind(1, key).bind_blob_borrowed(2, sealed).bind(3, static_cast<std::int64_t>(sealed.size())).bind(4, at);
        if (auto s = (*upsert)->execute(); !s) return s;
        // Every row but the 20000 newest goes: the oldest, as many as there are beyond 20000.
        auto [rows, total] = totals();
        if (rows > kCacheMaxRows) {
            if (auto s = evict(rows - kCacheMaxRows); !s) return s;
            total = totals().second;
        }
        // The limit is at most a few GiB; compared as signed 64-bit numbers.
        if (total > static_cast<std::int64_t>(limit)) return evict(kCacheEvictBatch);
        return ok();
    }

private:
    // The kept statement ready to be bound and run again.
    Result<Statement*> statement(Statement*& slot, std::string_view sql) {
        auto kept = db_.kept(sql);
        if (kept) slot = *kept;
        return kept;
    }

    Status evict(std::int64_t count) {
        auto stmt = statement(evict_, "delete from cache where key in (select key from cache order by at asc limit ?1)");
        if (!stmt) return std::unexpected(stmt.error());
        (*stmt)->bind(1, count);
        return (*stmt)->execute();
    }

    // The rows and bytes of the cache: as the stats row keeps them, else counted.
    std::pair<std::int64_t, std::int64_t> totals() {
        if (auto stmt = statement(stats_, "select rows, bytes from cache_stats where id=1")) {
            Statement& stats = **stmt;
            std::optional<std::int64_t> rows, bytes;
            if (stats.step() == Step::row) {
                rows = stats.integer(0);
                bytes = stats.integer(1);
            }
            stats.reset();
            if (rows && bytes) return {*rows, *bytes};
        }
        return counted_totals(db_);
    }

    Database& db_;
    Statement *upsert_ = nullptr, *evict_ = nullptr, *stats_ = nullptr;
};

// The sealed rows under their full keys, written together: one transaction, so one sync of the log for all
// of them, and a failure anywhere leaves the old answers and the old totals in place. With `still_wanted`,
// nothing is written unless it says yes under the store's lock.
Status write_sealed_rows(OfflineStore& store, const std::vector<std::pair<std::string, SealedBuffer>>& rows, std::int64_t at,
                         const std::function<bool()>* still_wanted) {
    if (rows.empty()) return ok();
    auto db = store.connection.lock();
    if (still_wanted && *still_wanted && !(*still_wanted)()) return ok();
    if (auto s = db->exec("begin immediate"); !s) return s;
    Status written = ok();
    {
        // Its statements end before the transaction does.
        CacheRowWriter writer(*db);
        for (const auto& [key, sealed] : rows) {
            written = writer.replace_and_trim(key, sealed.view(), at, store.cache_limit);
            if (!written) break;
        }
    }
    if (written) written = db->exec("commit");
    if (!written) (void)db->exec("rollback");  // nothing to undo when the failed commit ended it already
    return written;
}

// The plain form sealed under the full key; none without an account, for a body over the bound or when
// the form cannot be written. The body is sealed where it is, after the head: a large answer is not
// copied into a plain form first.
std::optional<std::pair<std::string, SealedBuffer>> sealed_row(std::string_view account_key, std::string_view part,
                                                               std::uint16_t status, const CachedHeaders& headers, ByteView body) {
    if (account_key.empty() || body.size() > kCacheMaxBody) return std::nullopt;
    auto head = encoded_head(status, headers);
    if (!head) return std::nullopt;
    const std::array<ByteView, 2> pieces{ByteView(*head), body};
    return std::pair{std::string(account_key) + "|" + std::string(part), seal_pieces(pieces)};
}

Status write_cache_row(OfflineStore& store, std::string_view account_key, std::string_view part, std::uint16_t status,
                       const CachedHeaders& headers, ByteView body, std::int64_t at,
                       const std::function<bool()>* still_wanted) {
    if (account_key.empty() || body.size() > kCacheMaxBody) return ok();  // nothing is to be kept
    auto row = sealed_row(account_key, part, status, headers, body);
    if (!row) return fail(ErrorKind::invalid, "the answer's headers cannot be written");
    std::vector<std::pair<std::string, SealedBuffer>> rows;
    rows.push_back(std::move(*row));
    return write_sealed_rows(store, rows, at, still_wanted);
}

}  // namespace

namespace {

// Runs a read on the cache's own reader connection, so that it waits for no writer; on the store's
// connection when there is no reader.
template <class Read>
void on_cache_reader(OfflineStore& store, Read& read) {
    {
        auto reader = store.cache_reader.lock();
        if (*reader) return read(**reader);
    }
    read(*store.connection.lock());
}

}  // namespace

std::vector<std::optional<SealedCacheRow>> cache_read_rows(OfflineStore& store, std::string_view account_key,
                                                           const std::vector<std::string>& parts) {
    std::vector<std::optional<SealedCacheRow>> out(parts.size());
    if (account_key.empty() || parts.empty()) return out;
    std::unordered_map<std::string, std::vector<std::size_t>> wanted;
    json keys = json::array();
    bool pending = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string key = std::string(account_key) + "|" + parts[i];
        // Writes of other keys may go on landing meanwhile: a read waits for none of them (a large
        // answer's write takes tens of milliseconds), only for a write of a key it reads.
        pending = pending || store.cache_writes.holds(key);
        auto& at = wanted[key];
        if (at.empty()) keys.push_back(key);
        at.push_back(i);
    }
    if (pending) drain_cache_writes(store);
    const std::string list = dump_json(keys);
    auto select = [&](Database& db) {
        auto stmt = db.prepare("select key, value from cache where key in (select value from json_each(?1))");
        if (!stmt) return;
        stmt->bind(1, list);
        while (stmt->step() == Step::row) {
            auto key = stmt->text(0);
            auto value = stmt->blob(1);
            if (!key || !value) continue;
            auto found = wanted.find(*key);
            if (found == wanted.end()) continue;
            for (std::size_t i : found->second) out[i] = SealedCacheRow{*value};
        }
    };
    on_cache_reader(store, select);
    return out;
}

std::optional<CachedResponse> open_cache_row(const SealedCacheRow& row) {
    auto plain = unseal(row.sealed);
    if (!plain) return std::nullopt;
    return decode_cached_response(*plain);
}

std::optional<CachedResponse> cache_get(OfflineStore& store, std::string_view account_key, std::string_view part) {
    if (account_key.empty()) return std::nullopt;
    std::string key = std::string(account_key) + "|" + std::string(part);
    if (store.cache_writes.holds(key)) drain_cache_writes(store);
    std::optional<Bytes> sealed;
    auto select = [&](Database& db) {
        auto stmt = db.prepare("select value from cache where key=?1");
        if (!stmt) return;
        stmt->bind(1, key);
        if (stmt->step() == Step::row) sealed = stmt->blob(0);
    };
    on_cache_reader(store, select);
    if (!sealed) return std::nullopt;
    return open_cache_row(SealedCacheRow{std::move(*sealed)});
}

bool cache_contains(OfflineStore& store, std::string_view account_key, std::string_view part) {
    if (account_key.empty()) return false;
    drain_cache_writes(store);
    std::string key = std::string(account_key) + "|" + std::string(part);
    auto db = store.connection.lock();
    auto stmt = db->prepare("select 1 from cache where key=?1");
    if (!stmt) return false;
    stmt->bind(1, key);
    return stmt->step() == Step::row;
}

}  // namespace vn::store
