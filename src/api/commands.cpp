#include "api/commands.h"

#include "api/events.h"
#include "api/json_answers.h"

namespace vn {

namespace {

// The pending events, oldest first, as a bare array; the queue is left empty.
ApiResponse events_command(State& state) {
    json list = json::array();
    for (auto& event : take_app_events(state)) list.push_back(std::move(event));
    return json_response_ok(list);
}

}  // namespace

// Of the command table only "/app/events" is built so far; every other path answers as an unknown one.
asio::awaitable<ApiResponse> handle_app_command(std::shared_ptr<State> state, std::string method, std::string path,
                                                Bytes) {
    if (method != "POST") co_return json_response_text(404, R"({"error":"not_found"})");
    if (path == "/app/events") co_return events_command(*state);
    co_return json_response_text(404, R"({"error":"not_found"})");
}

}  // namespace vn
