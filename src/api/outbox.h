// The outbox's other half: the replay of the rows queued while the server was away, the sign-in notice
// for mail that waits, the background loop that replays or probes, and the desktop commands that list,
// retry, delete and flush.
#pragma once
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

#include "api/commands.h"
#include "common/json.h"

namespace vn {

struct State;

// Sends the current account's waiting rows and gives the number sent. Only one replay runs at a time:
// a call that comes while one runs waits for it and gives its outcome, so that no row goes out twice.
// A row naming a private account goes to the bridge (its offline blobs stay here); a failure holds back
// only the later rows of the same road (the user's server, or that one private account).
asio::awaitable<std::size_t> replay_outbox(std::shared_ptr<State> state);

// Shows the sign-in notice when mail waits to be sent, once until a row has been sent. Blocking.
void notify_outbox_waiting(State& state);

// The background task: every 15 s (on the steady clock of state->env) drops stale private sessions,
// then replays the waiting rows, or probes the server with the bootstrap when no account is current or
// no row waits while offline. Never returns.
asio::awaitable<void> outbox_flush_loop(std::shared_ptr<State> state);

// The active account's rows as "/app/status" lists them. Blocking.
json outbox_status_list(State& state);

// "/app/outbox/flush", "/app/outbox/retry", "/app/outbox/delete" and "/app/outbox-notice".
void install_outbox_commands(AppCommandHandlers& handlers);

}  // namespace vn
