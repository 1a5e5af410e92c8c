/*
 * Sends the mails of a submission call over SMTP, one after another, and collects what should
 * happen to them once sent. Each creation id is first looked up in the replay journal, and only an
 * unrecorded one is resolved, checked and sent. The journal marks a mail as unsure before its data
 * goes out and as sent afterwards, so the order of these saves is what prevents a second delivery.
 * The batch supplies ids and messages created earlier and carries the committed flag back.
 */
#include "bridge/private_submission.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "bridge/oauth.h"
#include "bridge/private_blobs.h"
#include "bridge/replay_journal.h"
#include "bridge/smtp.h"
#include "common/ascii.h"
#include "common/jmap.h"
#include "mime/mime_message.h"
#include "platform/clock.h"
#include "secure/composer/submission.h"
#include "state/state.h"

namespace vn::bridge {

namespace {

// The umlauts are UTF-8 bytes written as hex escapes. Such an escape runs on as long as hex digits
// follow, so a changed text must split the literal where a letter from a to f comes next.
constexpr const char* kScheduled = "Bei diesem Konto ist geplanter Versand nicht m\xc3\xb6glich.";
constexpr const char* kUnreadable = "Die Mail l\xc3\xa4sst sich nicht lesen.";
constexpr const char* kNoRecipients = "Die Mail hat keine Empf\xc3\xa4nger.";
constexpr const char* kInvalidRecipients = "Die Mail hat ung\xc3\xbcltige Empf\xc3\xa4nger.";

// A refusal by the SMTP server begins with its three-digit code; nothing of the message was taken then.
void drop_unsure(ReplayJournal& journal, const std::string& creation_id) {
    auto unsure = journal.progress.find("unsure");
    if (unsure == journal.progress.end() || !unsure->is_array()) return;
    // Each occurrence of the id goes, so [a, b, a] without a leaves [b]. Only the progress in
    // memory changes; the caller has to save it.
    json kept = json::array();
    for (auto& id : *unsure)
        if (id != creation_id) kept.push_back(std::move(id));
    *unsure = std::move(kept);
}

// What an earlier replay of this batch recorded for one submission: the mail went out (`answer` is its
// created entry), or it may have gone out (`answer` is the SetError).
struct Recorded {
    // False means the outcome is unknown, and the entry is then reported as not created.
    bool sent = false;
    json answer;
    std::string email_id;
};

std::optional<Recorded> recorded_submission(const PrivateBatch& batch, const std::string& creation_id) {
    if (!batch.journal) return std::nullopt;
    const json& p = batch.journal->progress;
    // Looked up before the unsure list, so an id found in both counts as sent.
    if (auto sent = p.find("sent"); sent != p.end() && sent->is_object())
        if (auto it = sent->find(creation_id); it != sent->end() && it->is_object())
            return Recorded{true, it->value("created", json::object()), json_string(*it, "emailId").value_or("")};
    if (auto unsure = p.find("unsure"); unsure != p.end() && unsure->is_array())
        for (const auto& id : *unsure)
            if (id == creation_id) return Recorded{false, set_error("serverFail", kSendingUnsure), {}};
    return std::nullopt;
}

struct Sent {
    json created;
    std::string email_id;
};
// One submission: what was sent, the entry's SetError, or a failure.
using SubmitOne = std::expected<std::variant<Sent, json>, MethodFailure>;

// Runs all checks of the submission before it contacts the SMTP server. A problem of this one mail
// comes back as a SetError value, while the unexpected side carries failures that may concern the
// whole account, such as a failed fetch or sign-in.
asio::awaitable<SubmitOne> submit_one(State& state, PrivateAccountEntry& entry, PrivateBatch& batch,
                                      const std::string& creation_id, const json& submission) {
    const json* envelope = json_member(submission, "envelope", json::value_t::object);
    if (envelope)
        if (const json* from = json_member(*envelope, "mailFrom", json::value_t::object))
            if (auto p = from->find("parameters"); p != from->end() && !p->is_null())
                co_return set_error("forbidden", kScheduled);

    // None means that the envelope names no list and the headers decide. An empty rcptTo array is
    // still a list: it does not fall back to the headers and ends in noRecipients.
    std::optional<std::vector<std::string>> given;
    if (envelope)
        if (const json* rcpt_to = json_member(*envelope, "rcptTo", json::value_t::array)) {
            given.emplace();
            for (const auto& address : *rcpt_to)
                if (auto email = address_email(address)) given->push_back(std::move(*email));
        }

    std::string email_id;
    if (const json* id = json_member(submission, "emailId", json::value_t::string)) email_id = id->get<std::string>();
    // "#m1" stands for the mail created as m1 earlier in the batch. The resolved id is the key for
    // the look-ups below and for the caller's follow-up changes; an unknown reference stays as it
    // is.
    if (email_id.starts_with('#'))
        if (auto made = batch.created_ids.find(email_id.substr(1)); made != batch.created_ids.end()) email_id = made->second;

    Bytes message;
    // A message made in this batch is copied, not moved, so that a later submission can send it
    // too.
    if (auto kept = batch.created_messages.find(email_id); kept != batch.created_messages.end()) {
        message = kept->second;
    } else {
        auto fetched = co_await fetch_raw_message(state, entry, email_id);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        // A fetch that succeeds without a message leaves the bytes empty; with no From address to
        // find, that ends as unreadable below.
        if (*fetched) message = std::move(**fetched);
    }

    auto parsed = mime::parse_mime_message(message);
    if (!parsed || !parsed->from || parsed->from->empty() || parsed->from->front().email.empty())
        co_return set_error("invalidProperties", kUnreadable);
    // The first From address becomes the envelope sender, which is why a message without one is
    // refused above.
    std::string sender = parsed->from->front().email;
    // header_recipients moves the addresses out of the parsed message, so its recipient lists must
    // not be read after this. The raw bytes in message are untouched.
    std::vector<std::string> recipients = given ? std::move(*given) : header_recipients(*parsed);
    // A recipient the SMTP dialogue cannot name (or the message could not carry) fails the whole
    // submission: sending to the others alone would look like success.
    std::vector<std::string> invalid;
    // These addresses were dropped from the mail's headers, so they matter only when the headers
    // supply the recipients.
    if (!given)
        if (auto dropped = batch.unusable_recipients.find(email_id); dropped != batch.unusable_recipients.end())
            invalid = dropped->second;
    for (const auto& recipient : recipients)
        if (!check_smtp_address(recipient)) invalid.push_back(recipient);
    // Tested before the empty list: a mail whose addresses are all unusable is answered with their
    // names, not with noRecipients.
    if (!invalid.empty()) {
        json error = set_error("invalidRecipients", kInvalidRecipients);
        error["invalidRecipients"] = std::move(invalid);
        co_return error;
    }
    if (recipients.empty()) co_return set_error("noRecipients", kNoRecipients);

    StoreAccountWriter writer(*state.store);
    // The result has two levels: an error means the sign-in failed, while success may still hold
    // no token, in which case the stored password is used.
    auto token = co_await refresh_account_tokens(writer, entry.account);
    if (!token) co_return std::unexpected(PrivateError{PrivateError::Kind::login, token.error().text()});

    // The Bcc addresses stay recipients but leave no trace in the message.
    Bytes stripped = secure::strip_bcc_header(message);
    SmtpCredentials credentials{token->has_value(), entry.account.login, token->has_value() ? **token : entry.account.password};
    const Account& a = entry.account;
    // In a replay the row records that this mail may go out before its data does: a replay cut short
    // from then on never sends it again.
    ReplayJournal* journal = batch.journal;
    // True only once the unsure mark has been saved. It lives outside the callback, which captures
    // it by reference, because the error handling below needs it after the dialogue.
    bool noted = false;
    BeforeData note_unsure;
    if (journal)
        note_unsure = [journal, &creation_id, &noted]() -> asio::awaitable<bool> {
            json& unsure = journal->progress["unsure"];
            if (!unsure.is_array()) unsure = json::array();
            unsure.push_back(creation_id);
            noted = co_await save_replay_progress(*journal);
            // A mark that could not be saved is taken back in memory too, and the callback reports
            // false to the SMTP dialogue.
            if (!noted) drop_unsure(*journal, creation_id);
            co_return noted;
        };
    auto sent = co_await smtp_send(a.smtp_host, a.smtp_port, a.smtp_security, std::move(credentials), std::move(sender),
                                   std::move(recipients), std::string(stripped.begin(), stripped.end()), NetOptions{},
                                   std::move(note_unsure));
    if (!sent) {
        // Without a journal, a dialogue that broke off may have delivered the message; with one, only a
        // dialogue that reached the data, and then the mail stays marked as unsure.
        const bool refused = sent.error().is(ErrorKind::refused);
        // Example with a journal: a connection lost after the mark was saved keeps the mark and
        // commits the batch; a refusal after it removes the mark and commits nothing; a break
        // before it leaves the mail free to be sent by a later replay.
        if (!journal && !refused) batch.committed = true;
        if (noted && !refused) batch.committed = true;
        if (noted && refused) {
            drop_unsure(*journal, creation_id);
            (void)co_await save_replay_progress(*journal);
        }
        co_return set_error("serverFail", sent.error().message);
    }
    // Set before the journal is saved, so the batch counts as committed even if that save fails.
    batch.committed = true;
    json created{{"id", "sent-" + creation_id}, {"sendAt", format_rfc3339(platform::process_clock().now())},
                 {"undoStatus", "final"}};
    if (journal) {
        // The created entry and the email id are both kept, so a replay can give the same answer
        // and still resolve "#" references to this mail. One save then moves the id from unsure to
        // sent.
        journal->progress["sent"][creation_id] = json{{"created", created}, {"emailId", email_id}};
        drop_unsure(*journal, creation_id);
        (void)co_await save_replay_progress(*journal);
    }
    co_return Sent{std::move(created), std::move(email_id)};
}

}  // namespace

std::vector<std::string> header_recipients(mime::MimeMessage& message) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::string key;
    for (auto* list : {&message.to, &message.cc, &message.bcc}) {
        if (!*list) continue;
        for (auto& address : **list) {
            if (address.email.empty()) continue;
            key.clear();
            for (char c : address.email) key += ascii_lower(c);
            if (seen.insert(key).second) out.push_back(std::move(address.email));
        }
    }
    return out;
}

asio::awaitable<SubmissionResult> submit_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                        PrivateBatch& batch) {
    // The listing's error is split by kind: an account error fails the whole request, a method
    // error becomes this method's answer.
    if (entry.folder_map.empty())
        if (auto listed = co_await list_private_mailboxes(state, entry); !listed) {
            if (auto* e = std::get_if<PrivateError>(&listed.error())) co_return std::unexpected(std::move(*e));
            co_return std::get<MethodError>(std::move(listed.error()));
        }

    json created = json::object(), not_created = json::object();
    std::map<std::string, std::string> sent_references;  // "#" and the creation id to the email id sent
    if (const json* create = json_member(arguments, "create", json::value_t::object))
        for (const auto& [creation_id, submission] : create->items()) {
            if (auto recorded = recorded_submission(batch, creation_id)) {
                // Never sent twice: a mail an earlier replay handed over stands as it was recorded.
                if (recorded->sent) {
                    created[creation_id] = std::move(recorded->answer);
                    // The reference is restored as well, so the follow-up changes of a mail sent
                    // in an earlier replay are still handed on.
                    sent_references["#" + creation_id] = std::move(recorded->email_id);
                } else {
                    not_created[creation_id] = std::move(recorded->answer);
                }
                continue;
            }
            auto outcome = co_await submit_one(state, entry, batch, creation_id, submission);
            if (!outcome) {
                // Decides whether a failure stays with this entry or ends the call. If it ends the
                // call, mails already sent are missing from the answer, but batch.committed still
                // tells of them.
                auto error = entry_failure(batch, entry, std::move(outcome.error()));
                if (!error) co_return std::unexpected(std::move(error.error()));
                not_created[creation_id] = std::move(*error);
            } else if (auto* sent = std::get_if<Sent>(&*outcome)) {
                created[creation_id] = std::move(sent->created);
                sent_references["#" + creation_id] = std::move(sent->email_id);
            } else {
                not_created[creation_id] = std::move(std::get<json>(*outcome));
            }
        }

    // Only references to submissions this call sent count ("#" and the creation id).
    json updates = json::object(), destroys = json::array();
    if (const json* on_success = json_member(arguments, "onSuccessUpdateEmail", json::value_t::object))
        for (const auto& [reference, patch] : on_success->items())
            if (auto sent = sent_references.find(reference); sent != sent_references.end()) updates[sent->second] = patch;
    if (const json* on_success = json_member(arguments, "onSuccessDestroyEmail", json::value_t::array))
        for (const auto& reference : *on_success)
            if (reference.is_string())
                if (auto sent = sent_references.find(reference.get<std::string>()); sent != sent_references.end())
                    destroys.push_back(sent->second);
    // Stays none unless a reference matched a sent mail. The changes are only handed back here,
    // keyed by real email ids: a patch under "#s1" moves to the id of the mail that s1 sent.
    std::optional<json> changes;
    if (!updates.empty() || !destroys.empty()) {
        changes = json::object();
        if (!updates.empty()) (*changes)["update"] = std::move(updates);
        if (!destroys.empty()) (*changes)["destroy"] = std::move(destroys);
    }

    // Both states are the constant "1", so a client cannot tell from them that something was sent;
    // the created entries say so.
    json answer{{"accountId", entry.account.id}, {"created", std::move(created)},     {"destroyed", json::array()},
                {"newState", "1"},               {"notCreated", std::move(not_created)}, {"oldState", "1"},
                {"updated", json::object()}};
    co_return Submitted{std::move(answer), std::move(changes)};
}

}  // namespace vn::bridge
