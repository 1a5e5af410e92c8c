// EmailSubmission/set of a private account: each created submission sends a stored (usually just
// created) message through the account's SMTP server at once, and names the messages the caller wants
// changed or destroyed afterwards (onSuccessUpdateEmail, onSuccessDestroyEmail).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>
#include <variant>

#include <asio/awaitable.hpp>

#include "bridge/private_changes.h"
#include "mime/mime_message.h"

namespace vn::bridge {

// The addresses of the To, Cc and Bcc headers in that order, each address once (ASCII case ignored).
// They are moved out of the message: a list of thousands is neither copied nor compared pair by pair.
std::vector<std::string> header_recipients(mime::MimeMessage& message);

struct Submitted {
    json answer;
    // The arguments of the implicit Email/set: "update" (email id to patch) and "destroy" (email ids) for
    // the messages sent; none when nothing is to change.
    std::optional<json> email_changes;
};
using SubmissionResult = std::expected<std::variant<Submitted, MethodError>, PrivateError>;

asio::awaitable<SubmissionResult> submit_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                        PrivateBatch& batch);

}  // namespace vn::bridge
