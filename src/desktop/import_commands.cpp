#include "desktop/import_commands.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "desktop/import_microsoft.h"
#include "desktop/import_scan.h"
#include "state/app_commands.h"
#include "state/json_answers.h"
#include "state/state.h"

namespace vn::desktop {

namespace {

// Scans take turns: each holds a thread of the blocking pool while it reads, and many at once would
// take every thread from the requests that need one. A waiting scan holds no thread and no queue entry
// (it looks again after a short wait), so a quit that ends it leaves nothing behind to wake.
std::atomic<bool>& import_scan_running() {
    static std::atomic<bool> running{false};
    return running;
}

struct ImportScanTurn {
    ImportScanTurn() = default;
    ImportScanTurn(const ImportScanTurn&) = delete;
    ImportScanTurn& operator=(const ImportScanTurn&) = delete;
    ~ImportScanTurn() { import_scan_running().store(false); }
};

// False when the program began to end before this scan's turn came.
asio::awaitable<bool> wait_for_scan_turn(const std::function<bool()>& stopping) {
    while (import_scan_running().exchange(true)) {
        if (stopping()) co_return false;
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await wait.async_wait(asio::use_awaitable);
    }
    if (stopping()) {
        import_scan_running().store(false);
        co_return false;
    }
    co_return true;
}

}  // namespace

void install_import_commands(AppCommandHandlers& h) {
    h.install(AppRoute::import_scan, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        // Once the program ends, a scan waiting for its turn and one between two profiles answer at once,
        // as the requests waiting for a server do.
        // Borrowed, not captured from the parameter (g++ 12 mishandles such init-captures in coroutines).
        const std::shared_ptr<State> state = c.state;
        const std::function<bool()> stopping = [&state] { return state && state->ending.load(); };
        if (!co_await wait_for_scan_turn(stopping)) co_return offline_response();
        ImportScanTurn turn;
        // The reading blocks; it runs on the blocking pool so the scheduler's threads stay free.
        auto scan = [&stopping] { return scan_import_sources(ImportHome::from_environment(), stopping); };
        std::optional<json> sources = co_await run_blocking_here(scan);
        if (!sources) co_return offline_response();
        co_return json_response_ok(json{{"sources", std::move(*sources)}});
    });
    h.install(AppRoute::import_microsoft, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await import_microsoft_command(std::move(c.state));
    });
}

}  // namespace vn::desktop
