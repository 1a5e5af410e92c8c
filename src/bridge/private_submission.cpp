#include "bridge/private_submission.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bridge/mime/mime_message.h"
#include "bridge/oauth.h"
#include "bridge/private_blobs.h"
#include "bridge/smtp.h"
#include "common/ascii.h"
#include "common/jmap.h"
#include "platform/clock.h"
#include "secure/composer/submission.h"
#include "state/state.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vn::bridge {

namespace {

constexpr const char* kScheduled = "Bei diesem Konto ist geplanter Versand nicht m\xc3\xb6glich.";
constexpr const char* kUnreadable = "Die Mail l\xc3\xa4sst sich nicht lesen.";
constexpr const char* kNoRecipients = "Die Mail hat keine Empf\xc3\xa4nger.";
constexpr const char* kInvalidRecipients = "Die Mail hat ung\xc3\xbcltige Empf\xc3\xa4nger.";

// A refusal by the SMTP server begins with its three-digit code; nothing of the message was taken then.
bool is_smtp_refusal(std::string_view text) {
    return text.size() >= 3 && std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; });
}

// The addresses of the To, Cc and Bcc headers in that order, each address once (ASCII case ignored).
std::vector<std::string> header_recipients(const mime::MimeMessage& message) {
    std::vector<std::string> out;
    for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
        if (!*list) continue;
        for (const auto& address : **list) {
            if (address.email.empty()) continue;
            bool seen = std::ranges::any_of(out, [&](const std::string& a) { return ascii_iequals(a, address.email); });
            if (!seen) out.push_back(address.email);
        }
    }
    return out;
}

struct Sent {
    json created;
    std::string email_id;
};
// One submission: what was sent, the entry's SetError, or a failure.
using SubmitOne = std::expected<std::variant<Sent, json>, MethodFailure>;

asio::awaitable<SubmitOne> submit_one(State& state, PrivateAccountEntry& entry, PrivateBatch& batch,
                                      const std::string& creation_id, const json& submission) {
    const json* envelope = json_member(submission, "envelope", json::value_t::object);
    if (envelope)
        if (const json* from = json_member(*envelope, "mailFrom", json::value_t::object))
            if (auto p = from->find("parameters"); p != from->end() && !p->is_null())
                co_return set_error("forbidden", kScheduled);

    std::optional<std::vector<std::string>> given;
    if (envelope)
        if (const json* rcpt_to = json_member(*envelope, "rcptTo", json::value_t::array)) {
            given.emplace();
            for (const auto& address : *rcpt_to)
                if (auto email = address_email(address)) given->push_back(std::move(*email));
        }

    std::string email_id;
    if (const json* id = json_member(submission, "emailId", json::value_t::string)) email_id = id->get<std::string>();
    if (email_id.starts_with('#'))
        if (auto made = batch.created_ids.find(email_id.substr(1)); made != batch.created_ids.end()) email_id = made->second;

    Bytes message;
    if (auto kept = batch.created_messages.find(email_id); kept != batch.created_messages.end()) {
        message = kept->second;
    } else {
        auto fetched = co_await fetch_raw_message(state, entry, email_id);
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        if (*fetched) message = std::move(**fetched);
    }

    auto parsed = mime::parse_mime_message(message);
    if (!parsed || !parsed->from || parsed->from->empty() || parsed->from->front().email.empty())
        co_return set_error("invalidProperties", kUnreadable);
    std::string sender = parsed->from->front().email;
    std::vector<std::string> recipients = given ? std::move(*given) : header_recipients(*parsed);
    // A recipient the SMTP dialogue cannot name (or the message could not carry) fails the whole
    // submission: sending to the others alone would look like success.
    std::vector<std::string> invalid;
    if (!given)
        if (auto dropped = batch.unusable_recipients.find(email_id); dropped != batch.unusable_recipients.end())
            invalid = dropped->second;
    for (const auto& recipient : recipients)
        if (!check_smtp_address(recipient)) invalid.push_back(recipient);
    if (!invalid.empty()) {
        json error = set_error("invalidRecipients", kInvalidRecipients);
        error["invalidRecipients"] = std::move(invalid);
        co_return error;
    }
    if (recipients.empty()) co_return set_error("noRecipients", kNoRecipients);

    StoreAccountWriter writer(*state.store);
    auto token = co_await refresh_account_tokens(writer, entry.account);
    if (!token) co_return std::unexpected(PrivateError{PrivateError::Kind::login, token.error().text()});

    // The Bcc addresses stay recipients but leave no trace in the message.
    Bytes stripped = secure::strip_bcc_header(message);
    SmtpCredentials credentials{token->has_value(), entry.account.login, token->has_value() ? **token : entry.account.password};
    const Account& a = entry.account;
    auto sent = co_await smtp_send(a.smtp_host, a.smtp_port, a.smtp_security, std::move(credentials), std::move(sender),
                                   std::move(recipients), std::string(stripped.begin(), stripped.end()));
    if (!sent) {
        // A dialogue that broke off may have delivered the message: nothing of this batch may be repeated.
        if (!is_smtp_refusal(sent.error())) batch.committed = true;
        co_return set_error("serverFail", sent.error());
    }
    batch.committed = true;
    json created{{"id", "sent-" + creation_id}, {"sendAt", format_rfc3339(platform::process_clock().now())},
                 {"undoStatus", "final"}};
    co_return Sent{std::move(created), std::move(email_id)};
}

}  // namespace

asio::awaitable<SubmissionResult> submit_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                        PrivateBatch& batch) {
    if (entry.folder_map.empty())
        if (auto listed = co_await list_private_mailboxes(state, entry); !listed) {
            if (auto* e = std::get_if<PrivateError>(&listed.error())) co_return std::unexpected(std::move(*e));
            co_return std::get<MethodError>(std::move(listed.error()));
        }

    json created = json::object(), not_created = json::object();
    std::map<std::string, std::string> sent_references;  // "#" and the creation id to the email id sent
    if (const json* create = json_member(arguments, "create", json::value_t::object))
        for (const auto& [creation_id, submission] : create->items()) {
            auto outcome = co_await submit_one(state, entry, batch, creation_id, submission);
            if (!outcome) {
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
    std::optional<json> changes;
    if (!updates.empty() || !destroys.empty()) {
        changes = json::object();
        if (!updates.empty()) (*changes)["update"] = std::move(updates);
        if (!destroys.empty()) (*changes)["destroy"] = std::move(destroys);
    }

    json answer{{"accountId", entry.account.id}, {"created", std::move(created)},     {"destroyed", json::array()},
                {"newState", "1"},               {"notCreated", std::move(not_created)}, {"oldState", "1"},
                {"updated", json::object()}};
    co_return Submitted{std::move(answer), std::move(changes)};
}

}  // namespace vn::bridge
