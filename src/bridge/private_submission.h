// EmailSubmission/set of a private account: each created submission sends a stored (usually just
// created) message through the account's SMTP server at once, and names the messages the caller wants
// changed afterwards (onSuccessUpdateEmail).
#pragma once
#include <expected>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "bridge/private_changes.h"

namespace vn::bridge {

struct Submitted {
    json answer;
    // Email id to patch, for an implicit Email/set "update"; none when nothing is to change.
    std::optional<json> email_updates;
};
using SubmissionResult = std::expected<std::variant<Submitted, MethodError>, PrivateError>;

asio::awaitable<SubmissionResult> submit_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                        PrivateBatch& batch);

}  // namespace vn::bridge
