// Reading a private account's mail: one JMAP batch, Email/query of a folder and Email/get of its
// messages ("#ids"), through the local API against a real dovecot, beside the same IMAP commands
// (NOOP, SELECT, UID SEARCH, SELECT, UID FETCH) sent by a plain session of the same IMAP layer. Folders
// of 50, 100, 200 and 500 messages; Email/get once with the list view's properties (a 64 KiB prefix
// per message) and once in full. BM_OwnShare runs both in turn and reports the program's own cost as a
// share of its time, and the time per message of either side. BM_EmailObjects is the Email objects'
// building alone, without I/O.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "api/local_api.h"
#include "bridge/imap_session.h"
#include "bridge/private_email.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_requests.h"
#include "common/runtime.h"
#include "gate/gate.h"
#include "peers/dovecot.h"
#include "peers/test_ca.h"
#include "platform/credentials.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/ext_accounts.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"

namespace {

using namespace vn;

constexpr const char* kUser = "bank@example.test";
constexpr const char* kPassword = "messen-1618";
constexpr int kSizes[] = {50, 100, 200, 500};

std::string folder_of(int n) { return n == 500 ? "INBOX" : "F" + std::to_string(n); }

std::string words(int n, int seed) {
    static const char* kWords[] = {"Treffen", "morgen", "Bericht", "Termin", "bitte", "danke", "Projekt", "Gr\xc3\xbc\xc3\x9f" "e",
                                   "Anhang", "heute", "Angebot", "Rechnung", "Frage", "Antwort", "schnell", "sp\xc3\xa4ter"};
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += kWords[(i * 7 + seed) % 16];
        s += (i % 12 == 11) ? "\r\n" : " ";
    }
    return s;
}

// A mix like a real inbox: text mails, text and HTML alternatives, some with an attachment; replies
// carry References. Between 1 and 30 KB.
std::string message(int k) {
    std::string m = "Message-ID: <m" + std::to_string(k) + "@bank.test>\r\n";
    if (k % 3 == 1) m += "References: <m" + std::to_string(k - 1) + "@bank.test>\r\nIn-Reply-To: <m" + std::to_string(k - 1) + "@bank.test>\r\n";
    m += "Date: Tue, 15 Dec 2026 10:" + std::to_string(10 + k % 50) + ":00 +0200\r\n"
         "From: =?utf-8?Q?J=C3=BCrgen_M=C3=BCller?= <juergen" + std::to_string(k % 17) + "@example.org>\r\n"
         "To: Anna <anna@example.org>, bert@example.org\r\n"
         "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= Nummer " + std::to_string(k) + "\r\n"
         "List-Id: Liste <liste.example.org>\r\nMIME-Version: 1.0\r\n";
    std::string text = words(150 + k % 200, k);
    if (k % 10 < 4) return m + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text + "\r\n";
    std::string alternative = "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + text +
                              "\r\n--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><head><style>p{margin:0}</style></head><body><p>" +
                              text + "</p><div>Mit freundlichen Gr&uuml;&szlig;en</div></body></html>\r\n--alt--\r\n";
    if (k % 10 < 8) return m + alternative;
    std::string attachment;
    for (int i = 0; i < 250; ++i) attachment += std::string(76, char('A' + (i + k) % 26)) + "\r\n";
    return m + "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n" + alternative +
           "--mix\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"Bericht.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" + attachment + "--mix--\r\n";
}

// One dovecot filled once for the whole program, a store with the account, and a plain session.
struct Bench {
    Bench() : imap(std::vector<std::pair<std::string, std::string>>{{kUser, kPassword}}) {
        test::TestCa::trusted();
        if (!imap.ok()) fail_fast(imap.error());
        for (int k = 1; k <= 500; ++k)
            if (imap.doveadm({"save", "-u", kUser, "-m", "INBOX"}, message(k)).exit_code != 0) fail_fast("doveadm save");
        for (int n : kSizes) {
            if (n == 500) continue;
            imap.doveadm({"mailbox", "create", "-u", kUser, folder_of(n)});
            imap.doveadm({"copy", "-u", kUser, folder_of(n), "mailbox", "INBOX", "uid", "1:" + std::to_string(n)});
        }
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        store = *store::open_offline_store(dir.path(), std::nullopt);
        store::activate_store_account(*store, "k1");
        account.id = "ext:1";
        account.kind = "other";
        account.email = account.name = account.login = kUser;
        account.password = kPassword;
        account.imap_host = account.smtp_host = imap.address();
        account.imap_port = 993;
        account.smtp_port = 465;
        if (!store::save_ext_account(*store, account)) fail_fast("save_ext_account");
        state = std::make_shared<State>(Policies{}, store);
        state->gate = std::make_shared<gate::Gate>();
        state->gate->server_url.with_write([](Url& url) { url = *Url::parse("https://mail.example/"); });
        state->gate->configured = true;
        auto opened = block_on(rt, bridge::open_imap_session(account, std::nullopt));
        if (!opened) fail_fast("open_imap_session");
        plain = std::move(*opened);
    }

    std::string batch(int n, bool full) {
        json get = {{"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}}};
        if (!full)
            get["properties"] = {"id", "threadId", "mailboxIds", "keywords", "from", "to", "subject", "receivedAt", "sentAt",
                                 "size", "preview", "hasAttachment"};
        json calls = json::array({json::array({"Email/query", {{"filter", {{"inMailbox", bridge::short_hash_id('b', folder_of(n))}}}, {"limit", n}}, "q"}),
                                  json::array({"Email/get", get, "g"})});
        return json{{"accountId", "ext:1"}, {"calls", calls}}.dump();
    }

    // The program: the batch through the local API; the answer's size as a check.
    std::size_t ours(const std::string& body) {
        ApiRequest r;
        r.method = "POST";
        r.path = r.path_and_query = "/api/jmap";
        r.body = to_bytes(body);
        r.state = state;
        auto answer = block_on(rt, handle_local_request(std::move(r), default_local_roads()));
        if (answer.status != 200) fail_fast("batch failed: " + to_string(answer.body));
        return answer.body.size();
    }

    // The bridge alone: the private account's road without the router around it.
    std::size_t bridge_only(const std::string& body) {
        ApiRequest r;
        r.method = "POST";
        r.path = r.path_and_query = "/api/jmap";
        r.body = to_bytes(body);
        auto answer = block_on(rt, bridge::serve_private_account_request(std::move(r), state, "ext:1"));
        if (!answer || answer->status != 200) fail_fast("bridge batch failed");
        return answer->body.size();
    }

    // The same commands on the plain session, the FETCH for the UIDs in the order the query gives.
    std::size_t theirs(int n, bool full) {
        auto commands = [&]() -> asio::awaitable<std::size_t> {
            const std::string folder = folder_of(n);
            std::size_t bytes = 0;
            if (!co_await plain->noop()) fail_fast("NOOP");
            if (!co_await plain->select(folder)) fail_fast("SELECT");
            auto found = co_await plain->run("UID SEARCH ALL");
            if (!found) fail_fast("SEARCH");
            std::string set;
            for (int uid = n; uid >= 1; --uid) set += (set.empty() ? "" : ",") + std::to_string(uid);
            if (!co_await plain->select(folder)) fail_fast("SELECT");
            auto fetched = co_await plain->run("UID FETCH " + set + (full ? " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"
                                                                         : " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]<0.65536>)"));
            if (!fetched || fetched->untagged.size() < std::size_t(n)) fail_fast("FETCH");
            for (const auto& r : fetched->untagged)
                for (const auto& v : r.data)
                    for (const auto& item : v.items) bytes += item.text.size();
            co_return bytes;
        };
        return block_on(rt, commands());
    }

    test::TempDir dir;
    test::Dovecot imap;
    Runtime rt;  // as the program makes it: a scheduler thread per core, 8 for blocking work
    std::shared_ptr<store::OfflineStore> store;
    Account account;
    std::shared_ptr<State> state;
    std::unique_ptr<bridge::ImapSession> plain;
};

// CPU time of the whole process (every thread), for what the program spends itself.
std::chrono::nanoseconds process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Bench& bench() {
    static Bench* b = new Bench();  // left to the end of the process with dovecot
    return *b;
}

void BM_OwnShare(benchmark::State& st) {
    const int n = int(st.range(0));
    const bool full = st.range(1) != 0;
    Bench& b = bench();
    const std::string body = b.batch(n, full);
    b.ours(body);  // the folder listing and the session, once
    using clock = std::chrono::steady_clock;
    clock::duration ours_time{}, plain_time{}, bridge_time{};
    std::chrono::nanoseconds ours_cpu{};
    for (auto _ : st) {
        auto b0 = clock::now();
        benchmark::DoNotOptimize(b.bridge_only(body));
        bridge_time += clock::now() - b0;
        auto c0 = process_cpu();
        auto t0 = clock::now();
        benchmark::DoNotOptimize(b.ours(body));
        auto t1 = clock::now();
        auto c1 = process_cpu();
        benchmark::DoNotOptimize(b.theirs(n, full));
        auto t2 = clock::now();
        ours_time += t1 - t0;
        plain_time += t2 - t1;
        ours_cpu += c1 - c0;
    }
    double iterations = double(std::max<std::int64_t>(st.iterations(), 1));
    auto us = [&](clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / iterations; };
    double ours_us = us(ours_time), plain_us = us(plain_time);
    st.counters["ours_ms"] = ours_us / 1000;
    st.counters["bridge_ms"] = us(bridge_time) / 1000;
    st.counters["imap_ms"] = plain_us / 1000;
    st.counters["ours_cpu_ms"] = std::chrono::duration<double, std::milli>(ours_cpu).count() / iterations;
    st.counters["own_share"] = ours_us > 0 ? (ours_us - plain_us) / ours_us : 0;
    st.counters["ours_us_per_msg"] = ours_us / n;
    st.counters["own_us_per_msg"] = (ours_us - plain_us) / n;
}
BENCHMARK(BM_OwnShare)
    ->ArgNames({"messages", "full"})
    ->ArgsProduct({{50, 100, 200, 500}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The bridge's own CPU per message without any I/O: Email objects built from the same 500 messages on one
// thread, with the list view's properties from 64 KiB prefixes, and in full.
void BM_EmailObjects(benchmark::State& st) {
    const bool full = st.range(0) != 0;
    std::vector<bridge::ImapMessageData> messages;
    for (int k = 1; k <= 500; ++k) {
        std::string raw = message(k);
        if (!full) raw.resize(std::min<std::size_t>(raw.size(), 65536));
        messages.push_back({"bx.1." + std::to_string(k), "INBOX", {"\\Seen"}, "2026-12-15T08:10:00Z", raw.size(), to_bytes(raw)});
    }
    const json list_view = {"id", "threadId", "mailboxIds", "keywords", "from", "to", "subject", "receivedAt", "sentAt",
                            "size", "preview", "hasAttachment"};
    for (auto _ : st)
        for (const auto& m : messages) {
            std::optional<std::string> thread;
            benchmark::DoNotOptimize(bridge::imap_to_jmap_email(m, full ? nullptr : &list_view, &thread));
        }
    st.counters["us_per_msg"] = benchmark::Counter(double(st.iterations()) * 500, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmailObjects)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
