// The offline store's response cache and its text search against the raw work they stand on:
// cache_put and cache_get of 4 KiB and 256 KiB answers against a plain SQLite insert and select of the
// same sealed bytes on a table of the same shape and settings (the cache's own cost should stay under
// 30%), and the search over 5000 cached mails against unsealing and parsing the same rows alone
// (under 20%). Both stores live in files of a temporary folder, with 2000 rows kept beside. The get, and
// the store's open on a large cache against a raw open of the same file, alternate with their baselines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include "bench_kit.h"
#include "loopback_server.h"

#include "common/json.h"
#include "platform/credentials.h"
#include "store/accounts.h"
#include "store/cache_search.h"
#include "store/database.h"
#include "store/offline_store.h"
#include "store/response_cache.h"
#include "store/schema.h"
#include "store/vault.h"
#include "store/wal_checkpoints.h"
#include "testkit.h"

namespace {

using namespace vn;

constexpr const char* kAccount = "0123456789abcdef";
constexpr int kKeys = 64;  // the measured writes cycle over these keys

struct Stores {
    vn::test::TempDir dir;
    std::shared_ptr<store::OfflineStore> cache;
    store::Database raw;
    // The raw side's log is checkpointed beside its writes as the store's is: with the engine's own
    // checkpoint, one write in sixteen of 256 KiB would copy the log and the median would not see it.
    std::unique_ptr<store::WalCheckpoints> raw_checkpoints;

    Stores() {
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        std::filesystem::create_directories(dir / "cache");
        std::filesystem::create_directories(dir / "raw");
        cache = *store::open_offline_store(dir / "cache", std::nullopt);
        raw = std::move(*store::Database::open(dir / "raw" / "offline.db"));
        (void)store::update_schema(raw);
        raw_checkpoints = std::make_unique<store::WalCheckpoints>(raw, dir / "raw" / "offline.db");
        // Rows kept beside the measured ones, in both.
        const char* fill =
            "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
            "insert into cache select 'fill' || i, zeroblob(1024), 1052, i from n;";
        (void)raw.exec(fill);
        (void)cache->connection.lock()->exec(fill);
    }
};

Stores& stores() {
    static Stores s;
    return s;
}

Bytes body_of(std::size_t n) { return Bytes(n, 'b'); }

const store::CachedHeaders kHeaders{{"content-type", "application/json"}, {"etag", "\"e7\""}};

void BM_CachePut(benchmark::State& state) {
    auto& s = stores();
    Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(store::cache_put(*s.cache, kAccount, "k" + std::to_string(i++ % kKeys), 200, kHeaders, body));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The raw work of one cache write: the same plain form sealed afresh (as every write must) and inserted.
bool raw_insert_sealed(store::Database& raw, const Bytes& body, int i) {
    Bytes sealed = store::seal(*store::encode_cached_response(200, kHeaders, body));
    auto stmt = raw.prepare("insert or replace into cache(key, value, size, at) values(?1, ?2, ?3, ?4)");
    stmt->bind(1, std::string(kAccount) + "|k" + std::to_string(i % kKeys))
        .bind_blob(2, sealed)
        .bind(3, static_cast<std::int64_t>(sealed.size()))
        .bind(4, std::int64_t{1});
    return stmt->run();
}

void BM_RawInsertSealed(benchmark::State& state) {
    auto& s = stores();
    Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(raw_insert_sealed(s.raw, body, i++));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// cache_put and the raw write side by side in ABBA order; medians of single writes and the cache's own
// share of its time (the goal is below 0.30).
void BM_CachePutShare(benchmark::State& state) {
    auto& s = stores();
    Bytes body = body_of(static_cast<std::size_t>(state.range(0)));
    int i = 0, j = 0;
    std::vector<std::function<bool()>> sides{
        [&] { return store::cache_put(*s.cache, kAccount, "k" + std::to_string(i++ % kKeys), 200, kHeaders, body).has_value(); },
        [&] { return raw_insert_sealed(s.raw, body, j++); }};
    auto samples = bench::time_abba(state, sides);
    if (!samples) return;
    double ours = bench::median_us((*samples)[0]), raw = bench::median_us((*samples)[1]);
    state.counters["cache_us"] = ours;
    state.counters["raw_us"] = raw;
    state.counters["own_share"] = ours > 0 ? (ours - raw) / ours : 0;
}

// A fixed number of writes in one iteration, by cache_put (raw 0) or the raw write (raw 1), for counting
// instructions under callgrind: the difference of two counts over the difference of their writes is one
// write's cost, without the set-up.
void BM_CountedCachePuts(benchmark::State& state) {
    auto& s = stores();
    const bool raw = state.range(0) != 0;
    Bytes body = body_of(static_cast<std::size_t>(state.range(1)));
    const auto writes = state.range(2);
    for (auto _ : state)
        for (std::int64_t i = 0; i < writes; ++i) {
            bool done = raw ? raw_insert_sealed(s.raw, body, int(i))
                            : store::cache_put(*s.cache, kAccount, "k" + std::to_string(i % kKeys), 200, kHeaders, body).has_value();
            if (!done) {
                state.SkipWithError("write failed");
                return;
            }
        }
}

void BM_CacheGet(benchmark::State& state) {
    auto& s = stores();
    if (!store::cache_put(*s.cache, kAccount, "get", 200, kHeaders, body_of(static_cast<std::size_t>(state.range(0))))) {
        state.SkipWithError("cache_put failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(store::cache_get(*s.cache, kAccount, "get"));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void raw_select(benchmark::State& state, bool open) {
    auto& s = stores();
    Bytes sealed = store::seal(*store::encode_cached_response(200, kHeaders, body_of(static_cast<std::size_t>(state.range(0)))));
    {
        auto stmt = s.raw.prepare("insert or replace into cache(key, value, size, at) values(?1, ?2, 1, 1)");
        stmt->bind(1, std::string(kAccount) + "|get").bind_blob(2, sealed);
        (void)stmt->run();
    }
    for (auto _ : state) {
        auto stmt = s.raw.prepare("select value from cache where key=?1");
        stmt->bind(1, std::string(kAccount) + "|get");
        stmt->step();
        auto value = stmt->blob(0);
        if (open) benchmark::DoNotOptimize(store::unseal(*value));
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RawSelectSealed(benchmark::State& state) { raw_select(state, false); }
void BM_RawSelectAndUnseal(benchmark::State& state) { raw_select(state, true); }

// One raw keyed read: the sealed row selected by its key (prepared, bound, stepped) and unsealed.
bool raw_select_and_unseal(store::Database& raw, const std::string& key) {
    auto stmt = raw.prepare("select value from cache where key=?1");
    if (!stmt) return false;
    stmt->bind(1, key);
    if (stmt->step() != store::Step::row) return false;
    auto value = stmt->blob(0);
    auto plain = value ? store::unseal(*value) : std::nullopt;
    benchmark::DoNotOptimize(plain);
    return plain.has_value();
}

// cache_get and select + unseal of the same sealed answer, side by side in ABBA order; medians of single
// reads and their ratio (the goal is at most 1.30).
void BM_CacheGetShare(benchmark::State& state) {
    auto& s = stores();
    Bytes sealed = store::seal(*store::encode_cached_response(200, kHeaders, body_of(static_cast<std::size_t>(state.range(0)))));
    const std::string key = std::string(kAccount) + "|get-share";
    if (!store::cache_put(*s.cache, kAccount, "get-share", 200, kHeaders, body_of(static_cast<std::size_t>(state.range(0))))) {
        state.SkipWithError("cache_put failed");
        return;
    }
    {
        auto stmt = s.raw.prepare("insert or replace into cache(key, value, size, at) values(?1, ?2, ?3, 1)");
        stmt->bind(1, key).bind_blob(2, sealed).bind(3, static_cast<std::int64_t>(sealed.size()));
        (void)stmt->run();
    }
    std::vector<std::function<bool()>> sides{
        [&] {
            auto got = store::cache_get(*s.cache, kAccount, "get-share");
            benchmark::DoNotOptimize(got);
            return got.has_value();
        },
        [&] { return raw_select_and_unseal(s.raw, key); }};
    auto samples = bench::time_abba(state, sides);
    if (!samples) return;
    double ours = bench::median_us((*samples)[0]), raw = bench::median_us((*samples)[1]);
    state.counters["get_us"] = ours;
    state.counters["raw_us"] = raw;
    state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}

// A store file whose cache holds `rows` answers of 1 KiB, made once per size.
const std::filesystem::path& large_cache_folder(std::int64_t rows) {
    static std::map<std::int64_t, std::unique_ptr<vn::test::TempDir>> made;
    auto& dir = made[rows];
    if (!dir) {
        dir = std::make_unique<vn::test::TempDir>();
        auto store = *store::open_offline_store(dir->path(), std::nullopt);
        auto db = store->connection.lock();
        auto stmt = db->prepare(
            "with recursive n(i) as (select 1 union all select i + 1 from n where i < ?1) "
            "insert into cache select '" + std::string(kAccount) + "|r' || i, randomblob(1024), 1052, i from n;");
        stmt->bind(1, rows);
        (void)stmt->run();
    }
    return dir->path();
}

// The baseline of an open: the same two connections to the same file, with the same settings and journal
// mode, and the one setting read that the store reads.
bool raw_open(const std::filesystem::path& folder) {
    auto db = store::Database::open(folder / "offline.db");
    if (!db || !db->exec("pragma journal_mode=wal;")) return false;
    auto stmt = db->prepare("select value from settings where key='active_account'");
    if (!stmt) return false;
    benchmark::DoNotOptimize(stmt->step());
    auto reader = store::Database::open(folder / "offline.db");
    return reader.has_value();
}

// Start-up's store open (open_offline_store: schema, migrations, totals, the reader connection) against
// the raw open, ABBA, on a cache of 1000 and of 50000 rows: the ratio must not grow with the cache.
void BM_StoreOpenShare(benchmark::State& state) {
    const auto& folder = large_cache_folder(state.range(0));
    std::vector<std::function<bool()>> sides{
        [&] { return store::open_offline_store(folder, std::nullopt).has_value(); },
        [&] { return raw_open(folder); }};
    auto samples = bench::time_abba(state, sides);
    if (!samples) return;
    double ours = bench::median_us((*samples)[0]), raw = bench::median_us((*samples)[1]);
    state.counters["open_us"] = ours;
    state.counters["raw_us"] = raw;
    state.counters["ratio"] = raw > 0 ? ours / raw : 0;
    state.counters["rows"] = double(state.range(0));
}

// The resident memory of the process, in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// 15000 different answers of 4 KiB kept in a row as the local API keeps them: queued, a runner on
// another thread (as on the blocking pool), and the writer waiting whenever the queue is past its bound.
// "most_waiting" is the longest the queue grew, "rss_growth_mib" how far the resident memory grew past
// what the first 1000 answers took; both stay flat however fast the answers come.
void BM_CacheWritesInARow(benchmark::State& state) {
    vn::test::TempDir dir;
    auto store = *store::open_offline_store(dir.path(), std::nullopt);
    Bytes body(4096, 'a');
    std::size_t most = 0;
    double rss_start = 0, rss_most = 0;
    for (auto _ : state) {
        std::vector<std::future<void>> runners;
        for (int n = 0; n < 15000; ++n) {
            auto queued = store::queue_cache_put(*store, kAccount, "answer" + std::to_string(n), {200, kHeaders, body});
            if (queued == store::CacheQueued::drain_needed)
                runners.push_back(std::async(std::launch::async, [&] { store::drain_cache_writes(*store); }));
            if (queued == store::CacheQueued::over_bound) store::relieve_cache_writes(*store);
            most = std::max(most, store->cache_writes.waiting().first);
            if (n == 1000) rss_start = resident_mib();
            if (n > 1000 && n % 500 == 0) rss_most = std::max(rss_most, resident_mib());
        }
        for (auto& r : runners) r.get();
        store::drain_cache_writes(*store);
    }
    state.counters["most_waiting"] = double(most);
    state.counters["rss_growth_mib"] = rss_most - rss_start;
    state.counters["answers"] = 15000;
}

// A reading's bodies kept as the private accounts keep them: batches of 50 rows queued, each one write
// and one transaction, then drained. Bodies of 1 to 30 KB, as in a real inbox. Before every round
// (untimed) the rows of the last one go, as before a first reading. "us_per_msg" is the time per message
// kept; it stays flat from 500 to 2000 messages.
void BM_KeptBodies(benchmark::State& state) {
    vn::test::TempDir dir;
    auto store = *store::open_offline_store(dir.path(), std::nullopt);
    const int messages = int(state.range(0));
    std::vector<Bytes> bodies;
    for (int k = 0; k < messages; ++k) {
        auto content = bench::bench_content(1024 + std::size_t(k * 7919) % (29 * 1024));
        bodies.emplace_back(content.begin(), content.end());
    }
    for (auto _ : state) {
        state.PauseTiming();
        (void)store->connection.lock()->run("delete from cache");
        state.ResumeTiming();
        for (int start = 0; start < messages; start += 50) {
            std::vector<store::CacheRow> rows;
            for (int k = start; k < std::min(messages, start + 50); ++k)
                rows.push_back({"ext-raw:ext:1:m" + std::to_string(k), {200, {}, bodies[std::size_t(k)]}});
            if (store::queue_cache_rows(*store, kAccount, std::move(rows)) == store::CacheQueued::over_bound)
                store::relieve_cache_writes(*store);
        }
        store::drain_cache_writes(*store);
    }
    state.counters["us_per_msg"] = benchmark::Counter(double(state.iterations()) * messages,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// 500 cached "Email/get" answers of 10 mails each, none of which matches, so the whole window is read.
struct SearchRows {
    vn::test::TempDir dir;
    std::shared_ptr<store::OfflineStore> store;
    std::vector<Bytes> sealed;

    SearchRows() {
        store = *store::open_offline_store(dir.path(), std::nullopt);
        (void)store::activate_store_account(*store, kAccount);
        for (int row = 0; row < 500; ++row) {
            json list = json::array();
            for (int m = 0; m < 10; ++m) {
                int n = row * 10 + m;
                list.push_back({{"id", "m" + std::to_string(n)},
                                {"subject", "Angebot Nummer " + std::to_string(n) + " fuer die Dachsanierung"},
                                {"from", json::array({{{"name", "Firma Ziegel und Söhne"}, {"email", "info@ziegel.example"}}})},
                                {"to", json::array({{{"name", "Anna Bauer"}, {"email", "anna@example.org"}}})},
                                {"preview", "Sehr geehrte Frau Bauer, anbei unser Angebot fuer die Arbeiten am Dach."},
                                {"receivedAt", "2026-05-02T09:00:00Z"},
                                {"keywords", {{"$seen", true}}},
                                {"size", 48213}});
            }
            json answer = {{"methodResponses", json::array({json::array({"Email/get", {{"accountId", "a1"}, {"list", list}, {"state", "s1"}}, "0"})})}};
            (void)store::cache_put(*store, kAccount, "row" + std::to_string(row), 200, kHeaders, to_bytes(dump_json(answer)));
        }
        auto db = store->connection.lock();
        auto stmt = db->prepare("select value from cache order by at desc limit 5000");
        while (stmt->step() == store::Step::row) sealed.push_back(*stmt->blob(0));
    }
};

SearchRows& search_rows() {
    static SearchRows r;
    return r;
}

void BM_CachedEmailSearch(benchmark::State& state) {
    auto& r = search_rows();
    for (auto _ : state) benchmark::DoNotOptimize(store::cached_emails_matching(*r.store, "kein treffer"));
    state.counters["mails"] = 5000;
}

// The raw work the search stands on: the rows read from SQLite newest first, unsealed and parsed.
bool read_unseal_parse(store::OfflineStore& store) {
    std::vector<Bytes> sealed;
    {
        auto db = store.connection.lock();
        auto stmt = db->prepare("select value from cache where key like ?1 order by at desc limit 5000");
        stmt->bind(1, std::string(kAccount) + "|%");
        while (stmt->step() == store::Step::row) sealed.push_back(*stmt->blob(0));
    }
    bool good = true;
    for (const auto& s : sealed) {
        auto plain = store::unseal(s);
        auto answer = store::decode_cached_response(*plain);
        auto parsed = parse_json(answer->body);
        good = good && parsed.has_value();
        benchmark::DoNotOptimize(parsed);
    }
    return good && sealed.size() == 500;
}

void BM_UnsealAndParseRows(benchmark::State& state) {
    auto& r = search_rows();
    for (auto _ : state) {
        for (const auto& s : r.sealed) {
            auto plain = store::unseal(s);
            auto answer = store::decode_cached_response(*plain);
            benchmark::DoNotOptimize(parse_json(answer->body));
        }
    }
    state.counters["mails"] = 5000;
}

// The search against SQL read + unseal + parse of the same rows, side by side in ABBA order; medians of
// single runs and their ratio (the goal is at most 1.20).
void BM_SearchShare(benchmark::State& state) {
    auto& r = search_rows();
    std::vector<std::function<bool()>> sides{
        [&] { return store::cached_emails_matching(*r.store, "kein treffer").empty(); },
        [&] { return read_unseal_parse(*r.store); }};
    auto samples = bench::time_abba(state, sides);
    if (!samples) return;
    double search = bench::median_us((*samples)[0]), raw = bench::median_us((*samples)[1]);
    state.counters["search_ms"] = search / 1000;
    state.counters["raw_ms"] = raw / 1000;
    state.counters["ratio"] = raw > 0 ? search / raw : 0;
}

}  // namespace

BENCHMARK(BM_CachePut)->Arg(4096)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawInsertSealed)->Arg(4096)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachePutShare)->Arg(4096)->Arg(262144)->Arg(2 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountedCachePuts)->ArgNames({"raw", "size", "writes"})->ArgsProduct({{0, 1}, {4096, 262144}, {100, 200}})->Iterations(1);
BENCHMARK(BM_CacheGet)->Arg(4096)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSelectSealed)->Arg(4096)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSelectAndUnseal)->Arg(4096)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheGetShare)->Arg(4096)->Arg(262144)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreOpenShare)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedEmailSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsealAndParseRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchShare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheWritesInARow)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KeptBodies)->ArgName("messages")->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
