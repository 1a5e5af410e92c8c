// Email/import of a private account: uploaded messages appended to a folder of the account.
#pragma once
#include <asio/awaitable.hpp>

#include "bridge/private_changes.h"

namespace vn::bridge {

// Each member of "emails" in key order: its blob appended to the first named folder (else "INBOX"),
// the upload removed from the blob store once the message is on the server.
asio::awaitable<MethodResult> import_private_emails(State& state, PrivateAccountEntry& entry, const json& arguments,
                                                    PrivateBatch& batch);

}  // namespace vn::bridge
