// The server push stream: one long GET "/api/push" to the current server, held open while a session
// exists, whose "event: stat" records become "changed" events for the web interface. It follows the
// gateway: a session change ends the stream and the next attempt opens one for the new session.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "common/api_types.h"
#include "common/bytes.h"
#include "platform/steady_clock.h"

namespace vn {

// Cuts the stream into records (up to and including "\n\n"; a carriage return is an ordinary byte)
// and counts those that carry "event: stat".
class PushRecords {
public:
    static constexpr std::size_t kMaxBuffered = std::size_t(1) << 20;

    // The number of change notices the chunk completes.
    std::size_t feed(ByteView chunk);
    // More than kMaxBuffered bytes wait for the end of their record: a stream that never ends one.
    bool overflowed() const { return buffer_.size() > kMaxBuffered; }

private:
    std::string buffer_;
};

struct PushStreamOptions {
    // Waits the given time; false ends the task (tests stop it so). The program's wait always goes on.
    std::function<asio::awaitable<bool>(std::chrono::seconds)> wait;
    // A stream that sends nothing for this long has failed; it has no total time limit. As long as the
    // total limit of an ordinary request, so that a quiet stream ends no sooner than one did before.
    std::chrono::seconds idle_limit{300};
};

// The program's options: its waits on `clock` (start-up's Env's).
PushStreamOptions default_push_stream_options(std::shared_ptr<const platform::SteadyClock> clock);

// Runs until options.wait answers false (in the program: never).
asio::awaitable<void> run_push_stream(std::shared_ptr<State> state, PushStreamOptions options);

}  // namespace vn
