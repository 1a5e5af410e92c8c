// Reading a private account's mail: one JMAP batch, Email/query of a folder and Email/get of its
// messages ("#ids"), through the local API against a real dovecot, beside the same IMAP commands
// (NOOP, SELECT, UID SEARCH, SELECT, UID FETCH) sent by a plain session of the same IMAP layer, and by a
// raw IMAP client of a few lines (OpenSSL, reading only the framing: lines and literals). Folders of 50,
// 100, 200, 500 and 2000 messages; Email/get once with the list view's properties (a 64 KiB prefix per
// message) and once in full; each as a first reading ("first": the program's cache emptied, untimed,
// before each of its calls, so that it fetches every body as the clients do) and as a warm one (the
// bodies from its message cache). Two further sides do the work a client must do with the raw client's
// bytes: "parsed" parses every message with GMime, decodes every leaf, builds Email objects with the
// members of the program's answer and writes the answer as JSON; "parsed_cache" also seals every body
// with the vault and writes it into a table of the cache's shape, 50 rows a transaction. BM_OwnShare
// runs the sides in turn, the order flipped each time (ABBA), and reports medians: the program's own
// cost as a share of its time against either client, its time against the parsing ones, and the time
// per message; "left_ms" is what the program leaves after its answer (the bodies kept), "checkpoint_ms"
// the wait after that for the log's checkpoint, which runs beside the writes. BM_EmailObjects
// is the Email objects' writing alone (their JSON text, as the answer has it), without I/O;
// BM_ListViewReading the list view's reading of the messages against the parser's whole tree (ABBA),
// BM_FullBodyReading the same for whole messages with every part's content. The dovecot started for
// the program ends with it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <gmime/gmime.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/local_api.h"
#include "bridge/imap_session.h"
#include "bridge/private_email.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_requests.h"
#include "common/fail_fast.h"
#include "common/runtime.h"
#include "gate/gate.h"
#include "loopback_server.h"
#include "mime/mime_message.h"
#include "peers/dovecot.h"
#include "peers/test_ca.h"
#include "platform/credentials.h"
#include "state/state.h"
#include "store/accounts.h"
#include "store/database.h"
#include "store/ext_accounts.h"
#include "store/offline_store.h"
#include "store/vault.h"
#include "testkit.h"

namespace {

using namespace vn;

constexpr const char* kUser = "bank@example.test";
constexpr const char* kPassword = "messen-1618";
constexpr int kSizes[] = {50, 100, 200, 500, 2000};
constexpr int kMost = 2000;

std::string folder_of(int n) { return n == kMost ? "INBOX" : "F" + std::to_string(n); }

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

// A raw IMAP client: one TLS connection, commands written as lines, the answers read only as far as the
// framing needs (lines, and literals skipped by their length), the bytes of the literals counted. The
// least any client must do to get the same bytes from the server.
class RawImap {
public:
    RawImap(const std::string& address, int port, const std::string& user, const std::string& password) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(std::uint16_t(port));
        if (!ctx_ || fd_ < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            fail_fast("raw IMAP: connect");
        int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);  // the handshake is not measured
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) fail_fast("raw IMAP: TLS");
        std::string greeting;
        if (!line(greeting)) fail_fast("raw IMAP: greeting");
        if (!command("LOGIN \"" + user + "\" \"" + password + "\"")) fail_fast("raw IMAP: LOGIN");
    }
    ~RawImap() {
        if (ssl_) {
            (void)command("LOGOUT");
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (fd_ >= 0) ::close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    RawImap(const RawImap&) = delete;
    RawImap& operator=(const RawImap&) = delete;

    // Sends one command and reads to its tagged answer; false unless that is OK. `literals` and `untagged`
    // count what came back.
    bool command(const std::string& text) {
        std::string tag = "r" + std::to_string(++tags_);
        std::string out = tag + " " + text + "\r\n";
        if (SSL_write(ssl_, out.data(), int(out.size())) != int(out.size())) return false;
        tag += ' ';
        std::string l;
        for (;;) {
            if (!line(l)) return false;
            if (l.starts_with(tag)) return l.compare(tag.size(), 2, "OK") == 0;
            ++untagged;
        }
    }

    std::size_t literals = 0, untagged = 0;
    // When set, every literal is kept here with the text of its line before it (the FETCH items).
    std::vector<std::pair<std::string, std::string>>* keep = nullptr;

private:
    // One logical line: its literals are read past (and counted), their text left out.
    bool line(std::string& out) {
        out.clear();
        for (;;) {
            std::size_t end;
            while ((end = buffer_.find("\r\n", start_)) == std::string::npos)
                if (!fill()) return false;
            std::string_view piece(buffer_.data() + start_, end - start_);
            out.append(piece);
            start_ = end + 2;
            if (piece.empty() || piece.back() != '}') return true;
            auto open = piece.rfind('{');
            if (open == std::string_view::npos) return true;
            std::size_t n = std::strtoull(piece.data() + open + 1, nullptr, 10);
            literals += n;
            while (buffer_.size() - start_ < n)
                if (!fill()) return false;
            if (keep) keep->emplace_back(out, buffer_.substr(start_, n));
            start_ += n;
        }
    }
    bool fill() {
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        char chunk[65536];
        int got = SSL_read(ssl_, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer_.append(chunk, std::size_t(got));
        return true;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    unsigned tags_ = 0;
    std::string buffer_;
    std::size_t start_ = 0;
};

// A client that does the work the program's answer does, on the raw client's bytes: every message parsed
// with GMime, every leaf decoded (text to UTF-8), an Email object with the members of the program's answer
// built as a JSON tree, and the answer written as JSON text. With `keep`, every body is also sealed with
// the vault and written into a table of the cache's shape, 50 rows a transaction.
class ParsingClient {
public:
    explicit ParsingClient(const std::filesystem::path& file) {
        g_mime_init();
        auto db = store::Database::open(file);
        if (!db || !db->run("pragma journal_mode=WAL") ||
            !db->run("create table if not exists cache(key text primary key, value blob not null, size integer not null, at integer not null);"
                     "create index if not exists cache_at on cache(at)"))
            fail_fast("client table");
        db_ = std::move(*db);
    }

    void forget_kept() { (void)db_.run("delete from cache"); }

    // The items of one FETCH line and its body literal as the answer of Email/query and Email/get.
    std::size_t answer(const std::vector<std::pair<std::string, std::string>>& fetched, const std::string& folder, bool full,
                       bool keep) {
        json ids = json::array(), list = json::array();
        std::vector<std::pair<std::string, Bytes>> rows;
        for (const auto& [items, body] : fetched) {
            std::string id = "bx." + std::to_string(number_after(items, "UID ")) ;
            ids.push_back(id);
            list.push_back(email(id, items, body, folder, full));
            if (keep) {
                rows.emplace_back("ext-raw:ext:1:" + id, store::seal(to_bytes(body)));
                if (rows.size() == 50) write(rows);
            }
        }
        if (keep) write(rows);
        json answer = {{"methodResponses",
                        json::array({json::array({"Email/query", {{"accountId", "ext:1"}, {"ids", ids}, {"position", 0}}, "q"}),
                                     json::array({"Email/get", {{"accountId", "ext:1"}, {"list", std::move(list)}, {"notFound", json::array()}}, "g"})})}};
        return answer.dump().size();
    }

private:
    static std::uint64_t number_after(const std::string& items, std::string_view name) {
        auto at = items.find(name);
        return at == std::string::npos ? 0 : std::strtoull(items.c_str() + at + name.size(), nullptr, 10);
    }
    static std::string between(const std::string& items, std::string_view open, char close) {
        auto at = items.find(open);
        if (at == std::string::npos) return {};
        at += open.size();
        return items.substr(at, items.find(close, at) - at);
    }
    static json text_or_null(const char* text) { return text ? json(text) : json(nullptr); }
    static json addresses(InternetAddressList* list) {
        if (!list || internet_address_list_length(list) == 0) return nullptr;
        json out = json::array();
        for (int i = 0; i < internet_address_list_length(list); ++i) {
            InternetAddress* a = internet_address_list_get_address(list, i);
            if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
            out.push_back({{"name", text_or_null(internet_address_get_name(a))},
                           {"email", internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a))}});
        }
        return out;
    }
    static json message_ids(GMimeMessage* m, const char* header) {
        const char* value = g_mime_object_get_header(GMIME_OBJECT(m), header);
        if (!value) return nullptr;
        GMimeReferences* refs = g_mime_references_parse(nullptr, value);
        json out = json::array();
        for (int i = 0; refs && i < g_mime_references_length(refs); ++i) out.push_back(g_mime_references_get_message_id(refs, i));
        if (refs) g_mime_references_free(refs);
        return out.empty() ? json(nullptr) : out;
    }

    struct Leaf {
        std::string type, id;
        const char* name;
        const char* disposition;
        const char* cid;
        std::size_t size;
        std::optional<std::string> text;
    };
    static void visit(GMimeObject*, GMimeObject* part, gpointer data) {
        if (!GMIME_IS_PART(part)) return;
        auto& leaves = *static_cast<std::vector<Leaf>*>(data);
        gchar* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
        Leaf leaf{type, std::to_string(leaves.size() + 1), g_mime_part_get_filename(GMIME_PART(part)),
                  g_mime_object_get_disposition(part), g_mime_object_get_content_id(part), 0, std::nullopt};
        g_free(type);
        if (GMIME_IS_TEXT_PART(part)) {
            gchar* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            leaf.text = text ? std::string(text) : std::string();
            leaf.size = leaf.text->size();
            g_free(text);
        } else if (GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part))) {
            GMimeStream* decoded = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(content, decoded);
            leaf.size = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded))->len;
            g_object_unref(decoded);
        }
        leaves.push_back(std::move(leaf));
    }

    json email(const std::string& id, const std::string& items, const std::string& body, const std::string& folder, bool full) {
        json e = json::object();
        e["id"] = id;
        e["mailboxIds"] = {{bridge::short_hash_id('b', folder), true}};
        json keywords = json::object();
        if (between(items, "FLAGS (", ')').find("\\Seen") != std::string::npos) keywords["$seen"] = true;
        e["keywords"] = std::move(keywords);
        e["size"] = number_after(items, "RFC822.SIZE ");
        e["receivedAt"] = between(items, "INTERNALDATE \"", '"');
        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(body.data(), body.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        g_object_unref(stream);
        GMimeMessage* m = g_mime_parser_construct_message(parser, nullptr);
        g_object_unref(parser);
        if (!m) return e;
        std::vector<Leaf> leaves;
        g_mime_message_foreach(m, visit, &leaves);
        json references = message_ids(m, "References"), in_reply_to = message_ids(m, "In-Reply-To");
        const char* message_id = g_mime_message_get_message_id(m);
        std::string root = references.is_array() ? references[0].get<std::string>()
                           : in_reply_to.is_array() ? in_reply_to[0].get<std::string>()
                           : message_id ? message_id : "";
        e["threadId"] = bridge::short_hash_id('t', root);
        e["from"] = addresses(g_mime_message_get_from(m));
        e["to"] = addresses(g_mime_message_get_to(m));
        e["subject"] = text_or_null(g_mime_message_get_subject(m));
        if (GDateTime* date = g_mime_message_get_date(m)) {
            gchar* text = g_date_time_format(date, "%Y-%m-%dT%H:%M:%S%:z");
            e["sentAt"] = text;
            g_free(text);
        } else {
            e["sentAt"] = nullptr;
        }
        const Leaf* first_text = nullptr;
        bool attachment = false;
        for (const auto& l : leaves) {
            if (!first_text && l.type == "text/plain" && l.text) first_text = &l;
            attachment = attachment || (l.disposition && std::string_view(l.disposition) == "attachment");
        }
        e["preview"] = first_text ? bridge::preview_text(*first_text->text) : std::string();
        e["hasAttachment"] = attachment;
        if (full) {
            e["blobId"] = id;
            e["cc"] = addresses(g_mime_message_get_cc(m));
            e["bcc"] = addresses(g_mime_message_get_bcc(m));
            e["replyTo"] = addresses(g_mime_message_get_reply_to(m));
            e["messageId"] = message_id ? json::array({message_id}) : json(nullptr);
            e["inReplyTo"] = std::move(in_reply_to);
            e["references"] = std::move(references);
            json text_body = json::array(), html_body = json::array(), attachments = json::array(), sub_parts = json::array();
            json values = json::object();
            for (const auto& l : leaves) {
                json part = {{"partId", l.id}, {"blobId", id + "~" + l.id}, {"type", l.type}, {"name", text_or_null(l.name)},
                             {"size", l.size}, {"disposition", text_or_null(l.disposition)}, {"cid", text_or_null(l.cid)}};
                const bool attached = l.disposition && std::string_view(l.disposition) == "attachment";
                if (!attached && l.type == "text/plain") text_body.push_back(part);
                else if (!attached && l.type == "text/html") html_body.push_back(part);
                else attachments.push_back(part);
                if (!attached && l.text)
                    values[l.id] = {{"value", *l.text}, {"isEncodingProblem", false}, {"isTruncated", false}};
                sub_parts.push_back(std::move(part));
            }
            gchar* top = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(g_mime_message_get_mime_part(m)));
            e["bodyStructure"] = {{"type", top}, {"subParts", std::move(sub_parts)}};
            g_free(top);
            e["textBody"] = std::move(text_body);
            e["htmlBody"] = std::move(html_body);
            e["attachments"] = std::move(attachments);
            e["bodyValues"] = std::move(values);
        }
        g_object_unref(m);
        return e;
    }

    void write(std::vector<std::pair<std::string, Bytes>>& rows) {
        if (rows.empty()) return;
        if (!db_.run("begin immediate")) fail_fast("client: begin");
        if (!insert_) insert_ = *db_.prepare("insert or replace into cache(key, value, size, at) values(?1, ?2, ?3, ?4)");
        for (const auto& [key, sealed] : rows) {
            insert_->reset();
            insert_->bind(1, key).bind_blob(2, sealed).bind(3, std::int64_t(sealed.size())).bind(4, std::int64_t(1));
            if (!insert_->run()) fail_fast("client: insert");
        }
        insert_->reset();
        if (!db_.run("commit")) fail_fast("client: commit");
        rows.clear();
    }

    store::Database db_;
    std::optional<store::Statement> insert_;
};

// One dovecot filled once for the whole program, a store with the account, and a plain session.
struct Bench {
    Bench() : imap(std::vector<std::pair<std::string, std::string>>{{kUser, kPassword}}) {
        test::TestCa::trusted();
        if (!imap.ok()) fail_fast(imap.error());
        {
            // Appended over one connection (LITERAL+): a process per message would take minutes.
            RawImap filler(imap.address(), 993, kUser, kPassword);
            for (int k = 1; k <= kMost; ++k) {
                std::string m = message(k);
                if (!filler.command("APPEND INBOX {" + std::to_string(m.size()) + "+}\r\n" + m)) fail_fast("APPEND");
            }
        }
        for (int n : kSizes) {
            if (n == kMost) continue;
            imap.doveadm({"mailbox", "create", "-u", kUser, folder_of(n)});
            imap.doveadm({"copy", "-u", kUser, folder_of(n), "mailbox", "INBOX", "uid", "1:" + std::to_string(n)});
        }
        store::set_process_vault(std::make_shared<store::Vault>(std::make_shared<platform::MemoryCredentialStore>()));
        store = *store::open_offline_store(dir.path(), std::nullopt);
        (void)store::activate_store_account(*store, "k1");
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
        raw = std::make_unique<RawImap>(imap.address(), 993, kUser, kPassword);
        parsing = std::make_unique<ParsingClient>(dir / "client.db");
    }

    // The dovecot and the sessions end with the program: the loops first, so that nothing runs on them.
    ~Bench() {
        raw.reset();
        rt.shutdown();
        plain.reset();
        state.reset();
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

    // The same commands by the raw client.
    std::size_t raw_client(int n, bool full) {
        const std::string folder = folder_of(n);
        std::string set;
        for (int uid = n; uid >= 1; --uid) set += (set.empty() ? "" : ",") + std::to_string(uid);
        std::size_t before = raw->literals, untagged = raw->untagged;
        if (!raw->command("NOOP") || !raw->command("SELECT \"" + folder + "\"") || !raw->command("UID SEARCH ALL") ||
            !raw->command("SELECT \"" + folder + "\""))
            fail_fast("raw IMAP: SELECT");
        untagged = raw->untagged;
        if (!raw->command("UID FETCH " + set + (full ? " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"
                                                      : " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]<0.65536>)")) ||
            raw->untagged - untagged < std::size_t(n))
            fail_fast("raw IMAP: FETCH");
        return raw->literals - before;
    }

    // The raw client's bytes turned into the answer by the parsing client; with `keep`, the bodies kept.
    std::size_t parsed_client(int n, bool full, bool keep) {
        std::vector<std::pair<std::string, std::string>> fetched;
        raw->keep = &fetched;
        std::size_t got = raw_client(n, full);
        raw->keep = nullptr;
        if (fetched.size() < std::size_t(n)) fail_fast("parsing client: FETCH");
        return got + parsing->answer(fetched, folder_of(n), full, keep);
    }

    test::TempDir dir;
    test::Dovecot imap;
    Runtime rt;  // as the program makes it: a scheduler thread per core, 8 for blocking work
    std::shared_ptr<store::OfflineStore> store;
    Account account;
    std::shared_ptr<State> state;
    std::unique_ptr<bridge::ImapSession> plain;
    std::unique_ptr<RawImap> raw;
    std::unique_ptr<ParsingClient> parsing;
};

// CPU time of the whole process (every thread), for what the program spends itself.
std::chrono::nanoseconds process_cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Bench& bench() {
    static Bench b;  // ends at the program's end, and stops its dovecot
    return b;
}

// The cache writes still waiting done, and with `first` the kept messages and answers removed, so that
// the next reading is a first one (as the raw clients' always is).
void settle_cache(Bench& b, bool first) {
    store::drain_cache_writes(*b.store);
    if (first) (void)b.store->connection.lock()->run("delete from cache");
}

void BM_OwnShare(benchmark::State& st) {
    const int n = int(st.range(0));
    const bool full = st.range(1) != 0;
    const bool first = st.range(2) != 0;
    Bench& b = bench();
    const std::string body = b.batch(n, full);
    const std::size_t answer_bytes = b.ours(body);  // the folder listing and the session, once
    std::chrono::nanoseconds ours_cpu{};
    bool after_ours = false;
    std::vector<std::function<bool()>> sides{
        [&] {
            auto c0 = process_cpu();
            benchmark::DoNotOptimize(b.ours(body));
            ours_cpu += process_cpu() - c0;
            after_ours = true;
            return true;
        },
        [&] { return b.bridge_only(body) > 0; },
        [&] { return b.theirs(n, full) > 0; },
        [&] { return b.raw_client(n, full) > 0; },
        [&] { return b.parsed_client(n, full, false) > 0; },
        [&] { return b.parsed_client(n, full, true) > 0; }};
    // Untimed before every side: the writes the program left off its answer's path are done, so that no
    // side is measured beside them; before the program's sides, with `first`, its cache is emptied.
    // What is left after the program's answer (the bodies kept) is timed apart.
    // The log's checkpoint that the writes asked for runs beside them, off their path; it is waited for
    // (and timed apart) before the next side, so that no side is measured beside it either.
    std::vector<double> left_us, left_writes, checkpoint_us;
    auto samples = bench::time_abba(st, sides, [&](std::size_t side) {
        const std::size_t waiting = b.store->cache_writes.waiting().first;
        auto t0 = std::chrono::steady_clock::now();
        settle_cache(b, false);
        auto t1 = std::chrono::steady_clock::now();
        if (b.store->checkpoints) b.store->checkpoints->wait_idle();
        if (std::exchange(after_ours, false)) {
            left_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            checkpoint_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count());
            left_writes.push_back(double(waiting));
        }
        settle_cache(b, first && side < 2);
        if (b.store->checkpoints) b.store->checkpoints->wait_idle();
        if (side == 5) b.parsing->forget_kept();
    });
    if (!samples) return;
    st.counters["answer_kib"] = double(answer_bytes) / 1024;
    st.counters["left_ms"] = left_us.empty() ? 0 : bench::median_us(left_us) / 1000;
    st.counters["checkpoint_ms"] = checkpoint_us.empty() ? 0 : bench::median_us(checkpoint_us) / 1000;
    double ours_us = bench::median_us((*samples)[0]), bridge_us = bench::median_us((*samples)[1]);
    double layer_us = bench::median_us((*samples)[2]), raw_us = bench::median_us((*samples)[3]);
    double iterations = double(std::max<std::int64_t>(st.iterations(), 1)) + 1;
    st.counters["ours_ms"] = ours_us / 1000;
    st.counters["bridge_ms"] = bridge_us / 1000;
    st.counters["imap_ms"] = layer_us / 1000;
    st.counters["raw_ms"] = raw_us / 1000;
    double parsed_us = bench::median_us((*samples)[4]), parsed_cache_us = bench::median_us((*samples)[5]);
    st.counters["parsed_ms"] = parsed_us / 1000;
    st.counters["parsed_cache_ms"] = parsed_cache_us / 1000;
    st.counters["vs_parsed"] = parsed_us > 0 ? ours_us / parsed_us : 0;
    st.counters["vs_parsed_cache"] = parsed_cache_us > 0 ? ours_us / parsed_cache_us : 0;
    // The writes (a batch of bodies or an answer each) still waiting when the answer came.
    st.counters["left_writes"] = bench::median_us(left_writes);
    st.counters["left_us_per_msg"] = left_us.empty() ? 0 : bench::median_us(left_us) / n;
    st.counters["ours_cpu_ms"] = std::chrono::duration<double, std::milli>(ours_cpu).count() / iterations;
    st.counters["own_share"] = ours_us > 0 ? (ours_us - layer_us) / ours_us : 0;
    st.counters["own_share_raw"] = ours_us > 0 ? (ours_us - raw_us) / ours_us : 0;
    st.counters["ours_us_per_msg"] = ours_us / n;
    st.counters["own_us_per_msg"] = (ours_us - raw_us) / n;
}
BENCHMARK(BM_OwnShare)
    ->ArgNames({"messages", "full", "first"})
    ->ArgsProduct({{50, 100, 200, 500, 2000}, {0, 1}, {0, 1}})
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
            Bytes text;
            JsonWriter out(text);
            bridge::write_jmap_email(out, m, full ? nullptr : &list_view, &thread);
            benchmark::DoNotOptimize(text);
        }
    st.counters["us_per_msg"] = benchmark::Counter(double(st.iterations()) * 500, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmailObjects)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The 500 messages read without the parser's tree against the full parse with the same contents, in
// ABBA order; medians per message, and the share of them that took the quick way.
void outline_against_tree(benchmark::State& st, const std::vector<Bytes>& messages, mime::MimeContents contents) {
    std::size_t quick = 0;
    for (const auto& m : messages) {
        bool q = false;
        (void)mime::read_mime_outline(m, {}, contents, &q);
        quick += q;
    }
    std::vector<std::function<bool()>> sides{
        [&] {
            for (const auto& m : messages) benchmark::DoNotOptimize(mime::read_mime_outline(m, {}, contents));
            return true;
        },
        [&] {
            for (const auto& m : messages) benchmark::DoNotOptimize(mime::parse_mime_message(m, {}, contents));
            return true;
        }};
    auto samples = bench::time_abba(st, sides);
    if (!samples) return;
    double outline_us = bench::median_us((*samples)[0]) / 500, tree_us = bench::median_us((*samples)[1]) / 500;
    st.counters["outline_us_per_msg"] = outline_us;
    st.counters["tree_us_per_msg"] = tree_us;
    st.counters["ratio"] = tree_us > 0 ? outline_us / tree_us : 0;
    st.counters["quick_share"] = double(quick) / 500;
}

// The list view's reading: 64 KiB prefixes, the first text part's content only.
void BM_ListViewReading(benchmark::State& st) {
    std::vector<Bytes> messages;
    for (int k = 1; k <= 500; ++k) {
        std::string raw = message(k);
        raw.resize(std::min<std::size_t>(raw.size(), 65536));
        messages.push_back(to_bytes(raw));
    }
    outline_against_tree(st, messages, mime::MimeContents::first_text);
}
BENCHMARK(BM_ListViewReading)->Unit(benchmark::kMillisecond)->UseRealTime();

// Full bodies: the whole messages, every part's content.
void BM_FullBodyReading(benchmark::State& st) {
    std::vector<Bytes> messages;
    for (int k = 1; k <= 500; ++k) messages.push_back(to_bytes(message(k)));
    outline_against_tree(st, messages, mime::MimeContents::all);
}
BENCHMARK(BM_FullBodyReading)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A part bomb: one multipart of `count` tiny text parts (1.5 million make 54 MB). The Email object in
// full against the wrapper's parse alone of the same message, ABBA: what the bound leaves to each.
std::string part_bomb(int count) {
    std::string m = "Subject: viele\r\nContent-Type: multipart/mixed; boundary=\"x\"\r\n\r\n";
    for (int i = 0; i < count; ++i) m += "--x\r\nContent-Type: text/plain\r\n\r\n" + std::string(1, char('a' + i % 26)) + "\r\n";
    return m + "--x--\r\n";
}

void BM_PartBomb(benchmark::State& st) {
    const std::string raw = part_bomb(int(st.range(0)));
    bridge::ImapMessageData data{"bx.1.1", "INBOX", {}, std::nullopt, raw.size(), to_bytes(raw)};
    std::vector<std::function<bool()>> sides{
        [&] {
            benchmark::DoNotOptimize(bridge::imap_to_jmap_email(data, nullptr, nullptr));
            return true;
        },
        [&] {
            benchmark::DoNotOptimize(mime::parse_mime_message(data.raw));
            return true;
        }};
    auto samples = bench::time_abba(st, sides);
    if (!samples) return;
    st.counters["email_ms"] = bench::median_us((*samples)[0]) / 1000;
    st.counters["parse_ms"] = bench::median_us((*samples)[1]) / 1000;
}
BENCHMARK(BM_PartBomb)->ArgName("parts")->Arg(20000)->Arg(1500000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
