#include "bridge/private_jmap.h"

#include <vector>

#include "bridge/private_changes.h"
#include "bridge/private_import.h"
#include "bridge/private_email_get.h"
#include "bridge/private_email_query.h"
#include "bridge/private_mailboxes.h"
#include "bridge/private_submission.h"
#include "bridge/replay_journal.h"
#include "common/runtime.h"

namespace vn::bridge {

namespace {

// Walks the answer in place and copies only what the path selects: a batch may refer to one large answer
// many times.
json resolve(const json& reference, const json& responses) {
    static const json kNull;
    const json& result_of = reference.is_object() ? reference.value("resultOf", kNull) : kNull;
    std::string_view path;
    if (reference.is_object())
        if (auto p = reference.find("path"); p != reference.end() && p->is_string()) path = p->get_ref<const std::string&>();
    const json* found = nullptr;
    for (const auto& response : responses)
        if (response.is_array() && response.size() >= 3 && response[2] == result_of) {
            found = &response;
            break;
        }
    if (!found) return json::array();

    std::vector<const json*> values{&(*found)[1]};
    std::string_view rest = path;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    bool starred = false;
    std::vector<const json*> next;
    while (true) {
        auto cut = rest.find('/');
        std::string_view segment = rest.substr(0, cut);
        next.clear();
        if (segment == "*") {
            starred = true;
            for (const json* v : values)
                if (v->is_array())
                    for (const auto& item : *v) next.push_back(&item);
        } else {
            for (const json* v : values)
                if (v->is_object())
                    if (auto it = v->find(segment); it != v->end()) next.push_back(&*it);
        }
        values.swap(next);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (!starred) return values.empty() ? json(nullptr) : *values.front();
    json all = json::array();
    for (const json* v : values) {
        if (v->is_array())
            for (const auto& item : *v) all.push_back(item);
        else
            all.push_back(*v);
    }
    return all;
}

json identity_answer(const Account& account) {
    json identity{{"id", "ext"},          {"name", account.name},        {"email", account.email},
                  {"replyTo", nullptr},   {"bcc", nullptr},              {"textSignature", ""},
                  {"htmlSignature", ""},  {"mayDelete", false}};
    return {{"accountId", account.id}, {"state", "1"}, {"list", json::array({identity})}, {"notFound", json::array()}};
}

json method_error(const MethodError& e) { return {{"type", e.type}, {"description", e.description}}; }

}  // namespace

void resolve_back_references(json& arguments, const json& responses) {
    std::vector<std::string> names;
    for (const auto& [key, value] : arguments.items())
        if (key.starts_with('#')) names.push_back(key);
    for (const auto& name : names) {
        json reference = std::move(arguments[name]);
        arguments.erase(name);
        json value = resolve(reference, responses);
        auto plain = name.find_first_not_of('#');
        arguments[plain == std::string::npos ? std::string() : name.substr(plain)] = std::move(value);
    }
}

json empty_answer(std::string_view name, const json& arguments, const std::string& account_id) {
    json answer{{"accountId", account_id}};
    if (name.ends_with("/get")) {
        answer["state"] = "0";
        answer["list"] = json::array();
        auto ids = arguments.is_object() ? arguments.find("ids") : arguments.end();
        answer["notFound"] = arguments.is_object() && ids != arguments.end() ? *ids : json::array();
    } else if (name.ends_with("/query")) {
        answer.update({{"queryState", "0"}, {"canCalculateChanges", false}, {"position", 0}, {"ids", json::array()}, {"total", 0}});
    } else if (name.ends_with("/set")) {
        answer.update({{"oldState", "0"}, {"newState", "0"}, {"created", json::object()}, {"updated", json::object()},
                       {"destroyed", json::array()}});
    }
    return answer;
}

namespace {

// One method call of the batch as the request wrote it: [name, arguments, call id].
struct PrivateCall {
    std::string name;
    json arguments;
    json call_id;
};

PrivateCall read_private_call(const json& call) {
    PrivateCall c;
    if (call.is_array()) {
        if (!call.empty() && call[0].is_string()) c.name = call[0].get<std::string>();
        if (call.size() >= 2) c.arguments = call[1];
        if (call.size() >= 3) c.call_id = call[2];
    }
    return c;
}

// The methods but the submission, each on its own; a method the bridge does not know is answered as
// one that finds nothing.
asio::awaitable<MethodResult> run_private_method(State& state, PrivateAccountEntry& entry, const PrivateCall& call,
                                                 const json& args, PrivateBatch& batch) {
    const std::string& name = call.name;
    if (name == "Identity/get") co_return identity_answer(entry.account);
    if (name == "Mailbox/get") co_return co_await get_private_mailboxes(state, entry, args);
    if (name == "Mailbox/query") co_return co_await query_private_mailboxes(state, entry, args);
    if (name == "Mailbox/set") co_return co_await set_private_mailboxes(state, entry, args);
    if (name == "Email/get") co_return co_await get_private_emails(state, entry, args);
    if (name == "Email/query") co_return co_await query_private_emails(state, entry, args);
    if (name == "Email/set") co_return co_await set_private_emails(state, entry, args, batch);
    if (name == "Email/import") co_return co_await import_private_emails(state, entry, args, batch);
    if (name == "Thread/get") co_return get_private_threads(entry, args);
    co_return empty_answer(name, call.arguments, entry.account.id);
}

// One run of a batch: the responses so far and, while a queued batch is replayed, the journal that
// records them, so that a replay cut short resumes at the first call it did not record as finished:
// what was stored or sent stays so, and the recorded responses stand for the calls before.
class PrivateBatchRun {
public:
    PrivateBatchRun(State& state, PrivateAccountEntry& entry, PrivateBatch& batch)
        : state_(state), entry_(entry), batch_(batch), journal_(batch.journal) {}

    // The index of the first call to run; the responses, the creation ids and a submission's pending
    // changes as the journal recorded them.
    std::size_t resume() {
        if (journal_ && journal_->progress.is_object() && !journal_->progress.empty()) {
            std::size_t resume_at = 0;
            const json& p = journal_->progress;
            if (auto done = p.find("done"); done != p.end() && done->is_number_unsigned()) resume_at = done->get<std::size_t>();
            if (auto kept = p.find("responses"); kept != p.end() && kept->is_array()) responses = *kept;
            if (auto ids = p.find("createdIds"); ids != p.end() && ids->is_object())
                for (const auto& [key, id] : ids->items())
                    if (id.is_string()) batch_.created_ids[key] = id.get<std::string>();
            if (auto changes = p.find("changes"); changes != p.end()) pending_changes_ = *changes;
            batch_.committed = true;
            return resume_at;
        }
        if (journal_) journal_->progress = json::object();
        return 0;
    }

    // Runs the call at `index`; false (with `ended` set) when its failure ends the whole batch.
    asio::awaitable<bool> run(std::size_t index, std::size_t resume_at, const json& call) {
        PrivateCall c = read_private_call(call);
        if (c.arguments.is_object()) {
            // A reference reads the earlier answers as values: texts written without a tree become trees
            // first (only then, and once).
            for (const auto& [key, value] : c.arguments.items())
                if (key.starts_with('#')) {
                    expand_spliced_json(responses);
                    break;
                }
            resolve_back_references(c.arguments, responses);
        }
        static const json kNoArguments = json::object();
        const json& args = c.arguments.is_object() ? c.arguments : kNoArguments;
        if (c.name == "EmailSubmission/set") co_return co_await submit(index, index == resume_at, c, args);
        MethodResult result = co_await run_private_method(state_, entry_, c, args, batch_);
        if (!deliver(c.name, std::move(result), c.call_id)) co_return false;
        co_await record(index + 1);
        co_return true;
    }

    json responses = json::array();
    std::optional<PrivateError> ended;

private:
    // The journal names the calls finished so far; what a call under way recorded ("sent", "unsure",
    // "changes") is kept while it runs and dropped once it is finished.
    void note_finished(std::size_t done, bool keep_call_state) {
        json ids = json::object();
        for (const auto& [key, id] : batch_.created_ids) ids[key] = id;
        json next{{"createdIds", std::move(ids)}, {"done", done}, {"responses", responses}};
        if (keep_call_state)
            for (const char* member : {"sent", "unsure", "changes"})
                if (auto it = journal_->progress.find(member); it != journal_->progress.end()) next[member] = std::move(*it);
        journal_->progress = std::move(next);
    }

    asio::awaitable<void> record(std::size_t done) {
        if (!journal_ || !batch_.committed) co_return;
        note_finished(done, false);
        (void)co_await save_replay_progress(*journal_);
    }

    // Appends the response of one call; false (with `ended` set) when its failure ends the whole batch.
    bool deliver(const std::string& name, MethodResult result, const json& call_id) {
        if (!result) {
            if (!batch_.committed) {
                ended = std::move(result.error());
                return false;
            }
            // Mail of this batch already went out or was stored: handing the request back for a later
            // retry would do that again, so the failure is answered here and the next call gets a new session.
            entry_.session.reset();
            json error{{"description", std::move(result.error().text)}, {"type", "serverFail"}};
            responses.push_back(json::array({"error", std::move(error), call_id}));
        } else if (auto* error = std::get_if<MethodError>(&*result)) {
            responses.push_back(json::array({"error", method_error(*error), call_id}));
        } else {
            responses.push_back(json::array({name, std::move(std::get<json>(*result)), call_id}));
        }
        return true;
    }

    // The submission, then the changes it asks of the sent messages, answered under the same call id.
    asio::awaitable<bool> submit(std::size_t index, bool resumed_here, const PrivateCall& c, const json& args) {
        std::optional<json> changes;
        if (resumed_here && pending_changes_) {
            // The mail went out and was answered before the replay was cut short: only the changes remain.
            changes = std::move(pending_changes_);
        } else {
            // What the submission records before and after each mail goes with the finished calls.
            if (journal_) note_finished(index, resumed_here);
            auto submitted = co_await submit_private_emails(state_, entry_, args, batch_);
            MethodResult result = json();
            if (!submitted) result = std::unexpected(std::move(submitted.error()));
            else if (auto* refused = std::get_if<MethodError>(&*submitted)) result = std::move(*refused);
            else {
                auto& done = std::get<Submitted>(*submitted);
                result = std::move(done.answer);
                changes = std::move(done.email_changes);
            }
            if (!deliver(c.name, std::move(result), c.call_id)) co_return false;
            if (journal_ && batch_.committed && changes) {
                note_finished(index, false);
                journal_->progress["changes"] = *changes;
                (void)co_await save_replay_progress(*journal_);
            }
        }
        if (changes) {
            auto changed = co_await set_private_emails(state_, entry_, *changes, batch_);
            if (!deliver("Email/set", std::move(changed), c.call_id)) co_return false;
        }
        co_await record(index + 1);
        co_return true;
    }

    State& state_;
    PrivateAccountEntry& entry_;
    PrivateBatch& batch_;
    ReplayJournal* journal_;
    std::optional<json> pending_changes_;
};

}  // namespace

asio::awaitable<std::expected<json, PrivateError>> run_private_jmap(const json& calls, State& state,
                                                                    PrivateAccountEntry& entry) {
    PrivateBatch batch;
    co_return co_await run_private_jmap(calls, state, entry, batch);
}

asio::awaitable<std::expected<json, PrivateError>> run_private_jmap(const json& calls, State& state,
                                                                    PrivateAccountEntry& entry, PrivateBatch& batch) {
    // A session the server closed meanwhile is replaced by the first method that needs one.
    if (entry.session)
        if (auto alive = co_await entry.session->noop(); !alive) entry.session.reset();

    PrivateBatchRun run(state, entry, batch);
    const std::size_t resume_at = run.resume();
    for (std::size_t index = resume_at; index < calls.size(); ++index)
        if (!co_await run.run(index, resume_at, calls[index])) co_return std::unexpected(std::move(*run.ended));
    co_return std::move(run.responses);
}

}  // namespace vn::bridge
