#include "bridge/private_reading.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bridge/private_blobs.h"
#include "bridge/private_email.h"
#include "common/ascii.h"
#include "common/parallel.h"
#include "common/runtime.h"
#include "common/text_case.h"
#include "state/state.h"
#include "store/response_cache.h"

namespace vn::bridge {

namespace {

bool needs_body(const json& arguments) {
    auto it = arguments.find("properties");
    if (it == arguments.end() || !it->is_array()) return true;
    for (const auto& p : *it)
        // "attachments" too: read from a prefix, an attachment behind it would be missing.
        if (p == "attachments" || p == "bodyStructure" || p == "bodyValues" || p == "htmlBody" || p == "textBody")
            return true;
    return false;
}

struct Fetched {
    std::vector<std::string> flags;
    std::optional<std::string> received;
    std::uint64_t size = 0;
    Bytes body;
    std::string folder;
};

std::optional<int> digits(std::string_view text) {
    int value = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

MethodResult method_failure(MethodFailure failed) {
    if (auto* e = std::get_if<PrivateError>(&failed)) return std::unexpected(std::move(*e));
    return std::get<MethodError>(std::move(failed));
}

}  // namespace

std::optional<std::string> internal_date_utc(std::string_view text) {
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day possibly with a leading space.
    while (text.starts_with(' ')) text.remove_prefix(1);
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.size() < dash + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
    static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
    std::string month;
    for (char c : text.substr(dash + 1, 3)) month += ascii_lower(c);
    auto m = std::ranges::find(kMonths, month);
    std::string_view rest = text.substr(dash + 4);
    if (m == kMonths.end() || rest.size() != 20 || rest[0] != '-' || rest[5] != ' ' || rest[8] != ':' || rest[11] != ':' ||
        rest[14] != ' ' || (rest[15] != '+' && rest[15] != '-'))
        return std::nullopt;
    auto day = digits(text.substr(0, dash)), year = digits(rest.substr(1, 4)), hour = digits(rest.substr(6, 2)),
         minute = digits(rest.substr(9, 2)), second = digits(rest.substr(12, 2)), zh = digits(rest.substr(16, 2)),
         zm = digits(rest.substr(18, 2));
    if (!day || !year || !hour || !minute || !second || !zh || !zm) return std::nullopt;
    using namespace std::chrono;
    year_month_day date{std::chrono::year(*year), std::chrono::month(unsigned(m - kMonths.begin() + 1)),
                        std::chrono::day(unsigned(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    int offset = (*zh * 60 + *zm) * (rest[15] == '-' ? -1 : 1);
    auto instant = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - minutes(offset);
    auto day_point = floor<days>(instant);
    year_month_day utc{day_point};
    hh_mm_ss time{instant - day_point};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(utc.year()), unsigned(utc.month()),
                  unsigned(utc.day()), int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count()));
    return std::string(buffer);
}

std::vector<std::pair<std::size_t, std::size_t>> body_batches(const std::vector<std::uint64_t>& sizes,
                                                              BodyBatchLimits limits) {
    std::vector<std::pair<std::size_t, std::size_t>> batches;
    std::size_t start = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const bool full = i - start >= limits.count || (i > start && bytes + sizes[i] > limits.bytes);
        if (full) {
            batches.emplace_back(start, i);
            start = i;
            bytes = 0;
        }
        bytes += sizes[i];
    }
    if (start < sizes.size()) batches.emplace_back(start, sizes.size());
    return batches;
}

namespace {

// One message a FETCH delivered, until its Email is written; then the body is gone.
struct Message {
    std::string id;
    std::uint32_t uid = 0;
    Fetched data;
    Bytes email;  // the Email object's JSON text
    std::optional<std::string> thread;
};

// One parse per message gives both the selected Email and the thread it files under; the body is gone
// then, unless it is still to be kept.
void build_email(Message& m, const json* properties, bool keep_body = false) {
    ImapMessageData data{m.id, m.data.folder, m.data.flags, m.data.received, m.data.size, std::move(m.data.body)};
    m.email.clear();
    JsonWriter out(m.email);
    write_jmap_email(out, data, properties, &m.thread);
    m.data.body = keep_body ? std::move(data.raw) : Bytes();
}

// The run time's pool, asked for on the scheduler: a pool thread itself has no current run time.
asio::thread_pool* parsing_pool() {
    Runtime* runtime = Runtime::current();
    return runtime ? &runtime->blocking_pool() : nullptr;
}

// Parsing is the CPU-heavy part: off the scheduler, several messages at a time.
asio::awaitable<void> build_emails(std::vector<Message*> messages, const json* properties, bool keep_bodies = false) {
    asio::thread_pool* pool = parsing_pool();
    auto build = [&] {
        parallel_for(pool, messages.size(), 3, [&](std::size_t k) { build_email(*messages[k], properties, keep_bodies); });
    };
    co_await run_blocking_here(build);
}

// A batch's fetched bodies handed to the store's write queue: one write, one transaction, done on the
// blocking pool while the answer goes on. Past the queue's bound the caller waits for the oldest writes,
// so that bodies do not pile up in memory faster than they are written.
asio::awaitable<void> keep_bodies(State& state, const RawMessageOwner& owner, std::vector<store::CacheRow> rows) {
    if (!still_raw_message_owner(state, owner)) co_return;
    auto queued = store::queue_cache_rows(*state.store, owner.account, std::move(rows), raw_message_check(state, owner));
    std::shared_ptr<store::OfflineStore> store = state.store;
    if (queued == store::CacheQueued::drain_needed) {
        if (Runtime* rt = Runtime::current()) asio::post(rt->blocking_pool(), [store] { store::drain_cache_writes(*store); });
        else store::drain_cache_writes(*store);
    } else if (queued == store::CacheQueued::over_bound) {
        co_await run_blocking_here([&store] { store::relieve_cache_writes(*store); });
    }
}

// One batch's bodies from the server into its messages; a refusal leaves them empty, as a download of the
// message would find none.
asio::awaitable<std::expected<void, PrivateError>> fetch_bodies(State& state, PrivateAccountEntry& entry,
                                                                const std::vector<Message*>& batch) {
    std::string set;
    std::vector<std::uint32_t> uids;
    std::uint64_t expected = 0;
    std::unordered_multimap<std::uint32_t, Message*> by_uid;
    for (auto* m : batch) {
        set += (set.empty() ? "" : ",") + std::to_string(m->uid);
        uids.push_back(m->uid);
        expected += m->data.size;
        by_uid.emplace(m->uid, m);
    }
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(session.error());
    auto done = co_await (*session)->run("UID FETCH " + set + " (UID BODY.PEEK[])", expected, imap::fetches_of(uids));
    if (!done) {
        const auto& f = done.error();
        if (f.kind != imap::Failure::Kind::no && f.kind != imap::Failure::Kind::bad)
            co_return std::unexpected(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)});
        co_return std::expected<void, PrivateError>{};
    }
    for (auto& r : done->untagged) {
        auto uid = imap::fetch_uid(r);
        if (!uid) continue;
        auto [first, last] = by_uid.equal_range(*uid);
        if (first == last) continue;
        auto& items = r.data[0].items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (!items[i].is_body_section() || items[i + 1].kind != imap::Value::Kind::string) continue;
            for (auto it = first; it != last; ++it)
                if (it->second->data.body.empty()) it->second->data.body.assign(items[i + 1].text.begin(), items[i + 1].text.end());
            break;
        }
    }
    co_return std::expected<void, PrivateError>{};
}

// The whole messages of one selected folder: from the message cache the downloads use where it has
// them, the others fetched in batches bounded by count and size (each then kept in that cache, off the
// answer's path). The Emails are built batch by batch, so that only one batch of bodies is held at a time.
asio::awaitable<std::expected<void, PrivateError>> fill_bodies(State& state, PrivateAccountEntry& entry,
                                                               std::vector<Message*> messages, const json* properties) {
    // Whose the bodies are was settled when the request came: a sign-out meanwhile keeps none of them.
    const RawMessageOwner owner = raw_message_owner(state, entry);
    const std::string& account = owner.account;
    auto key_of = [&entry](const Message& m) { return raw_message_key(entry.account.id, m.id); };
    // The kept rows read at once, then opened and parsed several at a time.
    std::vector<char> kept(messages.size(), 0);
    asio::thread_pool* pool = parsing_pool();
    auto lookup = [&] {
        std::vector<std::string> parts;
        for (const auto* m : messages) parts.push_back(key_of(*m));
        auto rows = store::cache_read_rows(*state.store, account, parts);
        parallel_for(pool, messages.size(), 3, [&](std::size_t k) {
            if (!rows[k]) return;
            auto row = store::open_cache_row(*rows[k]);
            rows[k].reset();
            if (!row) return;
            kept[k] = 1;
            Message& m = *messages[k];
            m.data.body = std::move(row->body);
            build_email(m, properties);
        });
    };
    co_await run_blocking_here(lookup);
    std::vector<Message*> missing;
    for (std::size_t k = 0; k < messages.size(); ++k)
        if (!kept[k]) missing.push_back(messages[k]);

    std::vector<std::uint64_t> sizes;
    for (const auto* m : missing) sizes.push_back(m->data.size);
    std::vector<std::vector<Message*>> batches;
    for (auto [begin, end] : body_batches(sizes, BodyBatchLimits{}))
        batches.emplace_back(missing.begin() + std::ptrdiff_t(begin), missing.begin() + std::ptrdiff_t(end));
    if (batches.empty()) co_return std::expected<void, PrivateError>{};
    // The next batch's bodies are on their way while this one's are parsed: the reading waits for the
    // server or for the parser, not for both in turn.
    auto build_and_keep = [&](std::vector<Message*>& batch) -> asio::awaitable<void> {
        co_await build_emails(batch, properties, true);
        std::vector<store::CacheRow> rows;
        for (auto* m : batch)
            if (!m->data.body.empty()) rows.push_back({key_of(*m), {200, {}, std::exchange(m->data.body, Bytes())}});
        if (!rows.empty()) co_await keep_bodies(state, owner, std::move(rows));
    };
    if (auto first = co_await fetch_bodies(state, entry, batches.front()); !first) co_return first;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        if (k + 1 == batches.size()) {
            co_await build_and_keep(batches[k]);
            break;
        }
        using namespace asio::experimental::awaitable_operators;
        auto next = co_await (build_and_keep(batches[k]) && fetch_bodies(state, entry, batches[k + 1]));
        if (!next) co_return next;
    }
    co_return std::expected<void, PrivateError>{};
}

// The folder map is read on first use; every method of the batch finds it there after.
asio::awaitable<std::expected<void, MethodFailure>> know_folders(State& state, PrivateAccountEntry& entry) {
    if (!entry.folder_map.empty()) co_return std::expected<void, MethodFailure>{};
    co_return co_await list_private_mailboxes(state, entry);
}

// The UIDs as a message set of "UID FETCH".
std::string uid_message_set(const std::vector<std::uint32_t>& uids) {
    std::string set;
    for (auto uid : uids) {
        if (!set.empty()) set += ',';
        set += std::to_string(uid);
    }
    return set;
}

// One id an Email/get asks for, by the message it names.
struct WantedEmail {
    std::string id;
    std::uint32_t uidvalidity;
    std::uint32_t uid;
};

// The ids asked for in their order, and by the mailbox they name; an id that names no known mailbox
// is not found (and skipped when the list is made).
struct WantedEmails {
    std::vector<std::string> ids;
    std::vector<bool> skipped;
    json not_found = json::array();
    std::map<std::string, std::vector<WantedEmail>> by_mailbox;
};

WantedEmails wanted_emails(const PrivateAccountEntry& entry, const json& arguments) {
    WantedEmails w;
    if (auto it = arguments.find("ids"); it != arguments.end() && it->is_array())
        for (const auto& id : *it)
            if (id.is_string()) w.ids.push_back(id.get<std::string>());
    w.skipped.assign(w.ids.size(), false);
    for (std::size_t i = 0; i < w.ids.size(); ++i) {
        auto ref = parse_private_email_id(w.ids[i]);
        if (!ref || !entry.folder_map.contains(ref->mailbox_id)) {
            w.not_found.push_back(w.ids[i]);
            w.skipped[i] = true;
            continue;
        }
        w.by_mailbox[ref->mailbox_id].push_back({w.ids[i], ref->uidvalidity, ref->uid});
    }
    return w;
}

// One FETCH response as the message it delivered, filed under the id that asked for it.
Message fetched_message(const imap::Response& r, std::uint32_t uid, const std::string& id, const std::string& folder) {
    const auto& items = r.data[0].items;
    Message message{id, uid, {}, {}, {}};
    message.data.folder = folder;
    message.data.flags = imap_flag_names(items);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const auto& key = items[i];
        const auto& value = items[i + 1];
        if (key.is_atom("INTERNALDATE") && value.kind == imap::Value::Kind::string)
            message.data.received = internal_date_utc(value.text);
        else if (key.is_atom("RFC822.SIZE")) message.data.size = value.number().value_or(0);
        else if (key.is_body_section() && value.kind == imap::Value::Kind::string)
            message.data.body.assign(value.text.begin(), value.text.end());
    }
    return message;
}

// The asked messages of one mailbox fetched and their Emails built, each filed in `fetched` under the
// first id that asked for its UID.
asio::awaitable<std::expected<void, MethodFailure>> fetch_mailbox_emails(State& state, PrivateAccountEntry& entry,
                                                                         const std::string& mailbox_id,
                                                                         const std::vector<WantedEmail>& members,
                                                                         const json* properties, bool body,
                                                                         std::map<std::string, Message>& fetched) {
    using Fetch = std::expected<void, MethodFailure>;
    std::string folder = folder_name_of(entry.folder_map, mailbox_id).value_or("");
    auto selected = co_await select_private_folder(*state.store, entry, folder);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    // An id made under another UIDVALIDITY names a message that is gone: the UID may now belong
    // to a different one.
    std::vector<const WantedEmail*> current;
    for (const auto& w : members)
        if (*selected == 0 || w.uidvalidity == 0 || w.uidvalidity == *selected) current.push_back(&w);
    if (current.empty()) co_return Fetch{};
    std::vector<std::uint32_t> uids;
    for (const auto* w : current) uids.push_back(w->uid);
    const std::string set = uid_message_set(uids);
    std::unordered_map<std::uint32_t, const WantedEmail*> first_with_uid;
    for (const auto* w : current) first_with_uid.emplace(w->uid, w);
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(MethodFailure(session.error()));
    // Without body properties the first 64 KiB of each message suffice for the header properties and
    // the preview; with them the whole messages follow in batches. PEEK leaves \Seen as it is.
    constexpr std::uint64_t kPrefix = 65536;
    auto done = co_await (*session)->run("UID FETCH " + set +
                                             (body ? " (UID FLAGS INTERNALDATE RFC822.SIZE)"
                                                   : " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]<0.65536>)"),
                                         body ? 0 : current.size() * kPrefix, imap::fetches_of(std::move(uids)));
    if (!done) {
        const auto& f = done.error();
        if (f.kind == imap::Failure::Kind::no || f.kind == imap::Failure::Kind::bad)
            co_return std::unexpected(MethodFailure(MethodError{"serverFail", cut_layer_text(f.text)}));
        co_return std::unexpected(MethodFailure(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)}));
    }
    std::vector<Message*> arrived;
    for (const auto& r : done->untagged) {
        auto uid = imap::fetch_uid(r);
        if (!uid) continue;
        auto first = first_with_uid.find(*uid);
        if (first == first_with_uid.end()) continue;
        Message message = fetched_message(r, *uid, first->second->id, folder);
        auto [it, added] = fetched.insert_or_assign(message.id, std::move(message));
        if (added) arrived.push_back(&it->second);
    }
    if (body) {
        auto filled = co_await fill_bodies(state, entry, std::move(arrived), properties);
        if (!filled) co_return std::unexpected(MethodFailure(std::move(filled.error())));
    } else {
        co_await build_emails(std::move(arrived), properties);
    }
    co_return Fetch{};
}

// The Emails in the order of the wanted ids, each as its text (moved, not copied, into the list); an id
// without one (never fetched, or its message used up by an earlier equal id) is not found. Each Email is
// filed under its thread as it goes out.
json emails_in_asked_order(PrivateAccountEntry& entry, WantedEmails& wanted, std::map<std::string, Message>& fetched) {
    json list = json::array();
    for (std::size_t i = 0; i < wanted.ids.size(); ++i) {
        if (wanted.skipped[i]) continue;
        const std::string& id = wanted.ids[i];
        auto it = fetched.find(id);
        if (it == fetched.end()) {
            if (std::ranges::find(wanted.not_found, json(id)) == wanted.not_found.end()) wanted.not_found.push_back(id);
            continue;
        }
        if (it->second.thread) {
            auto& ids = entry.thread_index[*it->second.thread];
            if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
        }
        list.push_back(spliced_json(std::move(it->second.email)));
        fetched.erase(it);
    }
    return list;
}

}  // namespace

asio::awaitable<MethodResult> get_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments) {
    if (auto known = co_await know_folders(state, entry); !known) co_return method_failure(std::move(known.error()));
    const json* properties = nullptr;
    if (auto it = arguments.find("properties"); it != arguments.end() && it->is_array()) properties = &*it;
    const bool body = needs_body(arguments);
    WantedEmails wanted = wanted_emails(entry, arguments);
    std::map<std::string, Message> fetched;
    for (const auto& [mailbox_id, members] : wanted.by_mailbox) {
        auto got = co_await fetch_mailbox_emails(state, entry, mailbox_id, members, properties, body, fetched);
        if (!got) co_return method_failure(std::move(got.error()));
    }
    json list = emails_in_asked_order(entry, wanted, fetched);
    co_return json{{"accountId", entry.account.id}, {"state", "1"}, {"list", std::move(list)}, {"notFound", std::move(wanted.not_found)}};
}

json get_private_threads(const PrivateAccountEntry& entry, const json& arguments) {
    json list = json::array();
    if (auto it = arguments.find("ids"); it != arguments.end() && it->is_array())
        for (const auto& id : *it) {
            if (!id.is_string()) continue;
            auto found = entry.thread_index.find(id.get<std::string>());
            list.push_back({{"id", id}, {"emailIds", found == entry.thread_index.end() ? json::array() : json(found->second)}});
        }
    return {{"accountId", entry.account.id}, {"state", "1"}, {"list", std::move(list)}, {"notFound", json::array()}};
}

}  // namespace vn::bridge

namespace vn::bridge {

namespace {

std::string search_quote(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080..U+009F in UTF-8: C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += char(c);
    }
    return out + "\"";
}

std::optional<std::string> string_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> imap_search_date(std::string_view t) {
    // YYYY-MM-DDThh:mm:ss[.fraction]Z
    auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        if (!digit(i)) return std::nullopt;
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
    std::size_t end = 19;
    if (t[end] == '.') {
        ++end;
        std::size_t first = end;
        while (digit(end)) ++end;
        if (end == first) return std::nullopt;
    }
    if (end + 1 != t.size() || t[end] != 'Z') return std::nullopt;
    int year = *digits(t.substr(0, 4)), month = *digits(t.substr(5, 2)), day = *digits(t.substr(8, 2));
    using namespace std::chrono;
    if (!year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))}.ok() ||
        *digits(t.substr(11, 2)) > 23 || *digits(t.substr(14, 2)) > 59 || *digits(t.substr(17, 2)) > 60)
        return std::nullopt;
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return std::to_string(day) + "-" + kMonths[std::size_t(month - 1)] + "-" + std::string(t.substr(0, 4));
}

std::optional<std::string> keyword_search_key(std::string_view keyword, bool negated) {
    static constexpr std::array<std::array<std::string_view, 3>, 4> kSystem{{{"$seen", "SEEN", "UNSEEN"},
                                                                             {"$draft", "DRAFT", "UNDRAFT"},
                                                                             {"$flagged", "FLAGGED", "UNFLAGGED"},
                                                                             {"$answered", "ANSWERED", "UNANSWERED"}}};
    for (const auto& [name, key, negated_key] : kSystem)
        if (keyword == name) return std::string(negated ? negated_key : key);
    std::string atom;
    for (char c : keyword)
        if (c >= 0x21 && c <= 0x7E && std::string_view("(){%*\"\\]").find(c) == std::string_view::npos) atom += c;
    if (atom.empty()) return std::nullopt;
    return (negated ? "NOT KEYWORD " : "KEYWORD ") + atom;
}

std::expected<std::optional<std::string>, MethodError> search_keys(const json& condition) {
    std::string keys = "ALL";
    if (!condition.is_object()) return keys;
    if (auto text = string_member(condition, "text")) {
        std::string q = search_quote(*text);
        keys += " OR OR OR FROM " + q + " TO " + q + " SUBJECT " + q + " BODY " + q;
    }
    for (auto [member, key] : {std::pair{"from", "FROM"}, {"to", "TO"}, {"cc", "CC"}, {"subject", "SUBJECT"}, {"body", "BODY"}})
        if (auto text = string_member(condition, member)) keys += std::string(" ") + key + " " + search_quote(*text);
    // A keyword that has no IMAP atom is on no message.
    if (auto keyword = string_member(condition, "hasKeyword")) {
        auto key = keyword_search_key(*keyword, false);
        if (!key) return std::optional<std::string>();
        keys += " " + *key;
    }
    if (auto keyword = string_member(condition, "notKeyword"))
        if (auto key = keyword_search_key(*keyword, true)) keys += " " + *key;
    for (auto [member, key] : {std::pair{"after", "SINCE"}, {"before", "BEFORE"}})
        if (auto text = string_member(condition, member)) {
            auto date = imap_search_date(*text);
            if (!date) return std::unexpected(MethodError{"invalidArguments", std::string(member) + " ist kein UTCDate"});
            keys += std::string(" ") + key + " " + *date;
        }
    if (auto it = condition.find("hasAttachment"); it != condition.end() && *it == true)
        keys += " HEADER Content-Type multipart/mixed";
    return keys;
}

asio::awaitable<SearchResult> search_private_emails(State& state, PrivateAccountEntry& entry, const json& filter) {
    auto conditions = filter.is_object() ? filter.find("conditions") : filter.end();
    if (filter.is_object() && filter.contains("operator") && filter["operator"].is_string() && conditions != filter.end() &&
        conditions->is_array()) {
        const std::string op = filter["operator"].get<std::string>();
        // Sets beside the ordered lists keep large folders linear.
        std::vector<std::uint32_t> combined;
        std::unordered_set<std::uint32_t> in_combined;
        bool first = true;
        for (const auto& condition : *conditions) {
            auto found = co_await search_private_emails(state, entry, condition);
            if (!found) co_return found;
            if (op == "OR" || op == "NOT") {
                for (auto uid : *found)
                    if (in_combined.insert(uid).second) combined.push_back(uid);
            } else if (first) {
                combined = std::move(*found);
            } else {
                std::unordered_set<std::uint32_t> also(found->begin(), found->end());
                std::erase_if(combined, [&](std::uint32_t uid) { return !also.contains(uid); });
            }
            first = false;
        }
        if (op != "NOT") co_return combined;
        // No condition matches: every message but the union of theirs.
        auto all = co_await search_private_emails(state, entry, json::object());
        if (!all) co_return all;
        std::erase_if(*all, [&](std::uint32_t uid) { return in_combined.contains(uid); });
        co_return all;
    }
    auto keys = search_keys(filter);
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    if (!*keys) co_return std::vector<std::uint32_t>();
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(session.error());
    auto done = co_await (*session)->run("UID SEARCH " + **keys);
    if (!done) co_return std::unexpected(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(done.error().text)});
    std::vector<std::uint32_t> uids;
    std::unordered_set<std::uint32_t> seen;
    for (const auto& r : done->untagged)
        if (r.keyword == "SEARCH")
            for (const auto& v : r.data)
                if (auto uid = v.number(); uid && seen.insert(*uid).second) uids.push_back(*uid);
    co_return uids;
}

namespace {

// The folders an Email/query searches: the one its filter names, else every folder a search covers
// by default.
std::vector<std::string> query_folders(const PrivateAccountEntry& entry, const json& filter) {
    std::vector<std::string> folders;
    if (auto mailbox = string_member(filter, "inMailbox")) {
        if (auto folder = folder_name_of(entry.folder_map, *mailbox)) folders.push_back(*folder);
    } else {
        for (const auto& [id, record] : entry.folder_map)
            if (is_default_search_folder(record)) folders.push_back(record.folder_name);
    }
    return folders;
}

// The first sort criterion; the newest first when none is given.
struct QueryOrder {
    std::string property = "receivedAt";
    bool ascending = false;
};

QueryOrder query_order(const json& arguments) {
    QueryOrder order;
    if (auto sort = arguments.find("sort"); sort != arguments.end() && sort->is_array() && !sort->empty()) {
        const json& first = sort->front();
        if (first.is_object()) {
            if (auto p = string_member(first, "property")) order.property = *p;
            if (auto a = first.find("isAscending"); a != first.end() && a->is_boolean()) order.ascending = a->get<bool>();
        }
    }
    return order;
}

// One message a query found, with the key it sorts by once that is read.
struct QueryCandidate {
    std::string folder;
    std::uint32_t uidvalidity, uid;
    std::string key;
};

// Over all folders, one that the server refuses to open (or whose name cannot be sent) is left out
// and the others are answered; a lost connection still ends the batch.
bool left_out_of_query(bool all_folders, const MethodFailure& failed) {
    return all_folders && std::holds_alternative<MethodError>(failed);
}

// The messages the filter finds in each folder, with the UIDVALIDITY each folder had then.
asio::awaitable<std::expected<void, MethodFailure>> search_query_folders(
    State& state, PrivateAccountEntry& entry, const json& filter, const std::vector<std::string>& folders,
    bool all_folders, std::vector<QueryCandidate>& candidates, std::map<std::string, std::uint32_t>& validity) {
    for (const auto& folder : folders) {
        auto selected = co_await select_private_folder(*state.store, entry, folder);
        if (!selected && left_out_of_query(all_folders, selected.error())) continue;
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        validity[folder] = *selected;
        auto found = co_await search_private_emails(state, entry, filter);
        if (!found) co_return std::unexpected(std::move(found.error()));
        for (auto uid : *found) candidates.push_back({folder, *selected, uid, {}});
    }
    co_return std::expected<void, MethodFailure>{};
}

// The key one FETCH response gives a message for the property: the header fields as they came for
// "subject" and "from" (read later), the size zero-padded so that text order is number order, else
// the arrival time.
std::optional<std::pair<std::uint32_t, std::string>> sort_key_of(const imap::Response& r, const std::string& property) {
    if (r.keyword != "FETCH" || r.data.empty() || r.data[0].kind != imap::Value::Kind::list) return std::nullopt;
    const auto& items = r.data[0].items;
    std::optional<std::uint32_t> uid;
    std::uint64_t size = 0;
    std::string received, header;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i].is_atom("UID")) uid = items[i + 1].number();
        else if (items[i].is_atom("RFC822.SIZE")) size = items[i + 1].number().value_or(0);
        else if (items[i].is_atom("INTERNALDATE")) received = internal_date_utc(items[i + 1].text).value_or("");
        else if (items[i].is_body_section()) header = items[i + 1].text;
    }
    if (!uid) return std::nullopt;
    std::string key;
    if (property == "subject" || property == "from") {
        key = std::move(header);
    } else if (property == "size") {
        key = std::to_string(size);
        key.insert(0, 20 - std::min<std::size_t>(20, key.size()), '0');
    } else {
        key = received;
    }
    return std::pair{*uid, std::move(key)};
}

// The sort keys of one folder's candidates, fetched in one command.
asio::awaitable<std::expected<void, MethodFailure>> fetch_folder_sort_keys(
    State& state, PrivateAccountEntry& entry, const std::string& folder, const std::vector<QueryCandidate*>& members,
    std::uint32_t uidvalidity, const std::string& property, std::vector<QueryCandidate>& records) {
    std::vector<std::uint32_t> uids;
    for (auto* c : members) uids.push_back(c->uid);
    const std::string set = uid_message_set(uids);
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(MethodFailure(session.error()));
    // Only the candidates are results: a FETCH the server sends of its own accord (another
    // client's flag change) is dropped as it arrives.
    auto done = co_await (*session)->run("UID FETCH " + set +
                                             " (UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])",
                                         0, imap::fetches_of(std::move(uids)));
    if (!done)
        co_return std::unexpected(
            MethodFailure(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(done.error().text)}));
    std::unordered_set<std::uint32_t> recorded;  // one record per candidate, however often answered
    for (const auto& r : done->untagged) {
        auto keyed = sort_key_of(r, property);
        if (!keyed || !recorded.insert(keyed->first).second) continue;
        records.push_back({folder, uidvalidity, keyed->first, std::move(keyed->second)});
    }
    co_return std::expected<void, MethodFailure>{};
}

// Subjects and senders come from the header fields through the MIME parser: off the scheduler,
// several at a time.
asio::awaitable<void> read_header_sort_keys(std::vector<QueryCandidate>& records, const std::string& property) {
    Runtime* runtime = Runtime::current();
    auto read_keys = [&] {
        parallel_for(runtime ? &runtime->blocking_pool() : nullptr, records.size(), 3, [&](std::size_t k) {
            std::string& key = records[k].key;
            auto parsed = mime::parse_mime_message(to_bytes(key + "\r\n"));
            key.clear();
            if (parsed && property == "subject" && parsed->subject) key = *parsed->subject;
            if (parsed && property == "from" && parsed->from && !parsed->from->empty())
                key = parsed->from->front().name.value_or(parsed->from->front().email);
            // Case is ignored for every letter, not only ASCII ("Ölpreis" next to "öko").
            key = lower_case_full(key);
        });
    };
    co_await run_blocking_here(read_keys);
}

// The candidates in the order of a property the UIDs do not give: the newest 2000 by UID, their keys
// fetched folder by folder, then sorted by key.
asio::awaitable<std::expected<void, MethodFailure>> sort_by_fetched_keys(State& state, PrivateAccountEntry& entry,
                                                                         const QueryOrder& order, bool all_folders,
                                                                         const std::map<std::string, std::uint32_t>& validity,
                                                                         std::vector<QueryCandidate>& candidates) {
    std::ranges::stable_sort(candidates, [](const QueryCandidate& a, const QueryCandidate& b) { return a.uid > b.uid; });
    if (candidates.size() > 2000) candidates.resize(2000);
    std::map<std::string, std::vector<QueryCandidate*>> per_folder;
    for (auto& c : candidates) per_folder[c.folder].push_back(&c);
    std::vector<QueryCandidate> records;
    for (auto& [folder, members] : per_folder) {
        auto selected = co_await select_private_folder(*state.store, entry, folder);
        if (!selected && left_out_of_query(all_folders, selected.error())) continue;
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        auto fetched = co_await fetch_folder_sort_keys(state, entry, folder, members, validity.at(folder), order.property, records);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    }
    if (order.property == "subject" || order.property == "from") co_await read_header_sort_keys(records, order.property);
    std::ranges::stable_sort(records, [](const QueryCandidate& a, const QueryCandidate& b) { return a.key < b.key; });
    if (!order.ascending) std::ranges::reverse(records);
    candidates = std::move(records);
    co_return std::expected<void, MethodFailure>{};
}

// The page of ids the query asked for: from "position" (0 by default), at most "limit" (50).
struct QueryPage {
    std::size_t position = 0;
    json ids = json::array();
};

QueryPage query_page(const json& arguments, const std::vector<QueryCandidate>& candidates) {
    std::size_t position = 0, limit = 50;
    if (auto p = arguments.find("position"); p != arguments.end() && p->is_number_integer() && p->get<std::int64_t>() > 0)
        position = std::size_t(p->get<std::int64_t>());
    if (auto l = arguments.find("limit"); l != arguments.end() && l->is_number_integer() && l->get<std::int64_t>() >= 0)
        limit = std::size_t(l->get<std::int64_t>());
    json ids = json::array();
    for (std::size_t i = position; i < candidates.size() && ids.size() < limit; ++i)
        ids.push_back(private_email_id(candidates[i].folder, candidates[i].uidvalidity, candidates[i].uid));
    return {position, std::move(ids)};
}

}  // namespace

asio::awaitable<MethodResult> query_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments) {
    if (auto known = co_await know_folders(state, entry); !known) co_return method_failure(std::move(known.error()));
    json filter = arguments.contains("filter") && arguments["filter"].is_object() ? arguments["filter"] : json::object();
    const std::vector<std::string> folders = query_folders(entry, filter);
    const QueryOrder order = query_order(arguments);
    const bool all_folders = !string_member(filter, "inMailbox");
    std::vector<QueryCandidate> candidates;
    std::map<std::string, std::uint32_t> validity;
    auto searched = co_await search_query_folders(state, entry, filter, folders, all_folders, candidates, validity);
    if (!searched) co_return method_failure(std::move(searched.error()));
    if (folders.size() == 1 && order.property == "receivedAt") {
        // Within one folder the UIDs follow the order the messages arrived in: no keys to fetch.
        std::ranges::stable_sort(candidates, [](const QueryCandidate& a, const QueryCandidate& b) { return a.uid > b.uid; });
        if (order.ascending) std::ranges::reverse(candidates);
    } else {
        auto sorted = co_await sort_by_fetched_keys(state, entry, order, all_folders, validity, candidates);
        if (!sorted) co_return method_failure(std::move(sorted.error()));
    }
    QueryPage page = query_page(arguments, candidates);
    co_return json{{"accountId", entry.account.id}, {"queryState", "1"}, {"canCalculateChanges", false},
                   {"position", page.position}, {"ids", std::move(page.ids)}, {"total", candidates.size()}};
}

}  // namespace vn::bridge
