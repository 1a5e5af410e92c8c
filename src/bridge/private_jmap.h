// The JMAP method dispatcher of a private account: walks a batch's calls in order, resolves their
// back-references, answers each from the account's IMAP session or from memory, and gives fixed empty
// answers to every method it does not serve.
#pragma once
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "bridge/imap_session.h"
#include "bridge/private_changes.h"
#include "bridge/private_error.h"
#include "common/json.h"

namespace vn {
struct State;
}

namespace vn::bridge {

// Replaces every "#name" argument by the value its {"resultOf","path"} reference selects in the earlier
// responses ([] when no response carries that call id); the references are resolved in key order.
void resolve_back_references(json& arguments, const json& responses);

// The fixed answer of a method the bridge does not serve, by the name's ending ("/get", "/query", "/set").
json empty_answer(std::string_view name, const json& arguments, const std::string& account_id);

struct PrivateBatch;

// The method responses of the calls, or the failure that ends the whole batch.
asio::awaitable<std::expected<json, PrivateError>> run_private_jmap(const json& calls, State& state,
                                                                    PrivateAccountEntry& entry);
// The same with the batch's state kept by the caller, who learns from it whether the batch committed
// even when the run is cancelled; with a journal set in it, the calls it records as finished are not run
// again (their recorded responses stand), and every step that left a trace is recorded.
asio::awaitable<std::expected<json, PrivateError>> run_private_jmap(const json& calls, State& state,
                                                                    PrivateAccountEntry& entry, PrivateBatch& batch);

}  // namespace vn::bridge
