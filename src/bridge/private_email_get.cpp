#include "bridge/private_email_get.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bridge/private_blobs.h"
#include "bridge/private_email.h"
#include "bridge/private_reading.h"
#include "common/parallel.h"
#include "common/runtime.h"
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

}  // namespace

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

// Emails built on the pool while the answer that carries their messages is still being read: each
// message is queued as its response arrives, and one pool thread at a time takes them, woken once for
// every few dozen messages (a wake for each, or several helpers, cost more in switches than they save
// while the server still sends); `finish` builds what is left, several at a time, and returns once no
// helper builds any more. As in parallel_for, a helper that starts only after that leaves at once, so
// that nothing waits for a helper the pool has not run yet. With `keep_bodies` each message keeps its
// body after its Email is built (for the message cache).
class EmailBuilds {
public:
    EmailBuilds(asio::thread_pool* pool, const json* properties, bool keep_bodies = false)
        : pool_(pool), properties_(properties), keep_bodies_(keep_bodies) {}
    EmailBuilds(const EmailBuilds&) = delete;
    EmailBuilds& operator=(const EmailBuilds&) = delete;
    // Left without `finish` (an exception on the way): no helper may touch the messages once they go, so
    // the queue is dropped and the one message a helper may be building is waited for.
    ~EmailBuilds() {
        std::unique_lock lock(shared_->mutex);
        shared_->queue.clear();
        shared_->closed = true;
        shared_->idle.wait(lock, [&] { return shared_->active == 0; });
    }

    // On the loop, while the answer arrives. The message stays where it is until `finish` is done.
    void add(Message* m) {
        bool wake = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->queue.push_back(m);
            if (pool_ && ++since_wake_ >= kWakeEvery && shared_->helpers < kHelpers) {
                ++shared_->helpers;
                since_wake_ = 0;
                wake = true;
            }
        }
        if (wake)
            asio::post(*pool_, [shared = shared_, properties = properties_, keep = keep_bodies_] {
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->closed) {
                        --shared->helpers;
                        return;  // `properties` and the messages may be gone
                    }
                    ++shared->active;
                }
                work(*shared, properties, keep);
                std::lock_guard lock(shared->mutex);
                --shared->helpers;
                if (--shared->active == 0) shared->idle.notify_all();
            });
    }

    // Every message added is built when it returns; must be awaited before the messages go, also after
    // a failed command. Awaited again, it has nothing left to do.
    asio::awaitable<void> finish() {
        co_await run_blocking_here([this] {
            std::vector<Message*> rest;
            {
                std::lock_guard lock(shared_->mutex);
                rest.assign(shared_->queue.begin(), shared_->queue.end());
                shared_->queue.clear();
                shared_->closed = true;
            }
            // What came last, several at a time as a whole answer's messages would be.
            parallel_for(pool_, rest.size(), 3, [&](std::size_t k) { build_email(*rest[k], properties_, keep_bodies_); });
            std::unique_lock lock(shared_->mutex);
            shared_->idle.wait(lock, [&] { return shared_->active == 0; });
        });
    }

private:
    static constexpr std::size_t kHelpers = 1;
    static constexpr std::size_t kWakeEvery = 32;
    struct Shared {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<Message*> queue;
        std::size_t helpers = 0;  // posted and not yet gone
        std::size_t active = 0;   // building
        bool closed = false;
    };
    static void work(Shared& shared, const json* properties, bool keep_bodies) {
        for (;;) {
            Message* m = nullptr;
            {
                std::lock_guard lock(shared.mutex);
                if (shared.queue.empty()) return;
                m = shared.queue.front();
                shared.queue.pop_front();
            }
            build_email(*m, properties, keep_bodies);
        }
    }

    asio::thread_pool* pool_;
    const json* properties_;
    bool keep_bodies_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::size_t since_wake_ = 0;
};

// How long the write of a reading's last bodies waits, so that their sealing and writing do not take the
// cores from the answer that is still being finished.
constexpr std::chrono::milliseconds kLastBodiesDelay{50};

// A batch's fetched bodies handed to the store's write queue: one write, one transaction, done on the
// blocking pool while the answer goes on (the `last` batch's a moment after the answer has gone out;
// every read of the cache drains first, so nothing reads around them). Past the queue's bound the caller
// waits for the oldest writes, so that bodies do not pile up in memory faster than they are written.
asio::awaitable<void> keep_bodies(State& state, const RawMessageOwner& owner, std::vector<store::CacheRow> rows,
                                  bool last) {
    if (!still_raw_message_owner(state, owner)) co_return;
    auto queued = store::queue_cache_rows(*state.store, owner.account, std::move(rows), raw_message_check(state, owner));
    std::shared_ptr<store::OfflineStore> store = state.store;
    if (queued == store::CacheQueued::drain_needed) {
        store::drain_cache_writes_after(store, last ? kLastBodiesDelay : std::chrono::milliseconds(0));
    } else if (queued == store::CacheQueued::over_bound) {
        co_await run_blocking_here([&store] { store::relieve_cache_writes(*store); });
    }
}

// One batch's bodies from the server into its messages, each message handed to `builds` as its body
// arrives and the rest once the answer is complete; a refusal leaves them all empty, as a download of the
// message would find none.
asio::awaitable<std::expected<void, PrivateError>> fetch_bodies(State& state, PrivateAccountEntry& entry,
                                                                const std::vector<Message*>& batch, EmailBuilds& builds,
                                                                const json* properties) {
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
    // A message's first body that is not empty counts; once handed over, its body belongs to the builds.
    std::unordered_set<Message*> filled;
    auto take = [&](imap::Response&& r) {
        auto uid = imap::fetch_uid(r);
        if (!uid) return;
        auto [first, last] = by_uid.equal_range(*uid);
        if (first == last) return;
        auto& items = r.data[0].items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (!items[i].is_body_section() || items[i + 1].kind != imap::Value::Kind::string) continue;
            const std::string& text = items[i + 1].text;
            if (text.empty()) break;
            for (auto it = first; it != last; ++it)
                if (filled.insert(it->second).second) {
                    it->second->data.body.assign(text.begin(), text.end());
                    builds.add(it->second);
                }
            break;
        }
    };
    auto done = co_await (*session)->run("UID FETCH " + set + " (UID BODY.PEEK[])", expected, imap::fetches_of(uids), take);
    if (!done) {
        const auto& f = done.error();
        // What came before the refusal was built with its body: built again without, and nothing kept.
        co_await builds.finish();
        if (f.kind != imap::Failure::Kind::no && f.kind != imap::Failure::Kind::bad)
            co_return std::unexpected(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)});
        for (auto* m : batch) m->data.body.clear();
        co_await build_emails(batch, properties);
        co_return std::expected<void, PrivateError>{};
    }
    for (auto* m : batch)
        if (!filled.contains(m)) builds.add(m);
    co_return std::expected<void, PrivateError>{};
}

// The bodies the message cache holds for these ids, opened (several at a time); none where it has none.
std::vector<std::optional<Bytes>> kept_bodies(State& state, const RawMessageOwner& owner, const PrivateAccountEntry& entry,
                                              const std::vector<std::string>& ids) {
    std::vector<std::string> parts;
    for (const auto& id : ids) parts.push_back(raw_message_key(entry.account.id, id));
    auto rows = store::cache_read_rows(*state.store, owner.account, parts);
    std::vector<std::optional<Bytes>> bodies(ids.size());
    parallel_for(parsing_pool(), ids.size(), 3, [&](std::size_t k) {
        if (!rows[k]) return;
        auto row = store::open_cache_row(*rows[k]);
        rows[k].reset();
        if (row) bodies[k] = std::move(row->body);
    });
    return bodies;
}

// The whole messages of one selected folder: from the message cache the downloads use where it has
// them (`kept`, looked up beside the FETCH that found the messages), the others fetched in batches
// bounded by count and size (each then kept in that cache, off the answer's path). Each batch's Emails
// are built as its bodies arrive, so that only one batch of bodies is held at a time.
asio::awaitable<std::expected<void, PrivateError>> fill_bodies(State& state, PrivateAccountEntry& entry,
                                                               const RawMessageOwner& owner, std::vector<Message*> messages,
                                                               std::unordered_map<std::string, Bytes> kept,
                                                               const json* properties) {
    auto key_of = [&entry](const Message& m) { return raw_message_key(entry.account.id, m.id); };
    std::vector<Message*> found, missing;
    for (auto* m : messages) {
        auto it = kept.find(m->id);
        if (it == kept.end()) {
            missing.push_back(m);
            continue;
        }
        m->data.body = std::move(it->second);
        found.push_back(m);
    }
    kept.clear();

    std::vector<std::uint64_t> sizes;
    for (const auto* m : missing) sizes.push_back(m->data.size);
    std::vector<std::vector<Message*>> batches;
    for (auto [begin, end] : body_batches(sizes, BodyBatchLimits{}))
        batches.emplace_back(missing.begin() + std::ptrdiff_t(begin), missing.begin() + std::ptrdiff_t(end));
    if (batches.empty()) {
        if (!found.empty()) co_await build_emails(found, properties);
        co_return std::expected<void, PrivateError>{};
    }
    std::vector<std::unique_ptr<EmailBuilds>> builds;
    for (std::size_t k = 0; k < batches.size(); ++k)
        builds.push_back(std::make_unique<EmailBuilds>(parsing_pool(), properties, true));
    // The next batch's bodies are on their way while the last of this one's are built and kept: the
    // reading waits for the server or for the parser, not for both in turn.
    auto finish_and_keep = [&](std::size_t k) -> asio::awaitable<void> {
        co_await builds[k]->finish();
        std::vector<store::CacheRow> rows;
        for (auto* m : batches[k])
            if (!m->data.body.empty()) rows.push_back({key_of(*m), {200, {}, std::exchange(m->data.body, Bytes())}});
        if (!rows.empty()) co_await keep_bodies(state, owner, std::move(rows), k + 1 == batches.size());
    };
    using namespace asio::experimental::awaitable_operators;
    // The kept ones are built while the first batch comes.
    auto build_found = [&]() -> asio::awaitable<void> {
        if (!found.empty()) co_await build_emails(found, properties);
    };
    auto first = co_await (build_found() && fetch_bodies(state, entry, batches.front(), *builds.front(), properties));
    if (!first) co_return first;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        if (k + 1 == batches.size()) {
            co_await finish_and_keep(k);
            break;
        }
        auto next = co_await (finish_and_keep(k) && fetch_bodies(state, entry, batches[k + 1], *builds[k + 1], properties));
        if (!next) co_return next;
    }
    co_return std::expected<void, PrivateError>{};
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
    const std::string set = detail::uid_message_set(uids);
    std::unordered_map<std::uint32_t, const WantedEmail*> first_with_uid;
    for (const auto* w : current) first_with_uid.emplace(w->uid, w);
    auto session = co_await ensure_imap_session(*state.store, entry);
    if (!session) co_return std::unexpected(MethodFailure(session.error()));
    // Without body properties the first 64 KiB of each message suffice for the header properties and
    // the preview, and each Email is built as its message arrives; with them the whole messages follow
    // in batches. PEEK leaves \Seen as it is.
    constexpr std::uint64_t kPrefix = 65536;
    auto failed = [](const imap::Failure& f) {
        if (f.kind == imap::Failure::Kind::no || f.kind == imap::Failure::Kind::bad)
            return MethodFailure(MethodError{"serverFail", cut_layer_text(f.text)});
        return MethodFailure(PrivateError{PrivateError::Kind::unreachable, cut_layer_text(f.text)});
    };
    if (!body) {
        // Every response read becomes a message of its own; of two for one UID the later one counts.
        std::deque<Message> arrived;
        std::unordered_map<std::uint32_t, Message*> latest;
        EmailBuilds builds(parsing_pool(), properties);
        auto take = [&](imap::Response&& r) {
            auto uid = imap::fetch_uid(r);
            if (!uid) return;
            auto first = first_with_uid.find(*uid);
            if (first == first_with_uid.end()) return;
            Message& m = arrived.emplace_back(fetched_message(r, *uid, first->second->id, folder));
            latest[*uid] = &m;
            builds.add(&m);
        };
        auto done = co_await (*session)->run("UID FETCH " + set + " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[]<0.65536>)",
                                             current.size() * kPrefix, imap::fetches_of(std::move(uids)), take);
        co_await builds.finish();
        if (!done) co_return std::unexpected(failed(done.error()));
        for (auto& m : arrived)
            if (latest[m.uid] == &m) fetched.insert_or_assign(m.id, std::move(m));
        co_return Fetch{};
    }
    // Whose the bodies are was settled when the request came: a sign-out meanwhile keeps none of them.
    const RawMessageOwner owner = raw_message_owner(state, entry);
    // The message cache is read on the pool while the server answers: the ids are known before it does.
    std::vector<std::string> ids;
    for (const auto* w : current)
        if (first_with_uid.at(w->uid) == w) ids.push_back(w->id);
    auto lookup = [&] { return kept_bodies(state, owner, entry, ids); };
    using namespace asio::experimental::awaitable_operators;
    auto [done, bodies] = co_await ((*session)->run("UID FETCH " + set + " (UID FLAGS INTERNALDATE RFC822.SIZE)", 0,
                                                    imap::fetches_of(std::move(uids))) &&
                                    run_blocking_here(lookup));
    if (!done) co_return std::unexpected(failed(done.error()));
    std::unordered_map<std::string, Bytes> kept;
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (bodies[k]) kept.emplace(std::move(ids[k]), std::move(*bodies[k]));
    bodies.clear();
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
    auto filled = co_await fill_bodies(state, entry, owner, std::move(arrived), std::move(kept), properties);
    if (!filled) co_return std::unexpected(MethodFailure(std::move(filled.error())));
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
    if (auto known = co_await detail::know_folders(state, entry); !known)
        co_return detail::method_failure(std::move(known.error()));
    const json* properties = nullptr;
    if (auto it = arguments.find("properties"); it != arguments.end() && it->is_array()) properties = &*it;
    const bool body = needs_body(arguments);
    WantedEmails wanted = wanted_emails(entry, arguments);
    std::map<std::string, Message> fetched;
    for (const auto& [mailbox_id, members] : wanted.by_mailbox) {
        auto got = co_await fetch_mailbox_emails(state, entry, mailbox_id, members, properties, body, fetched);
        if (!got) co_return detail::method_failure(std::move(got.error()));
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
