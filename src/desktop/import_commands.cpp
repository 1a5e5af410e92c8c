#include "state/import_commands.h"

#include <atomic>
#include <chrono>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "desktop/import_microsoft.h"
#include "desktop/import_scan.h"
#include "state/app_commands.h"
#include "state/json_answers.h"

namespace vn {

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

asio::awaitable<void> wait_for_scan_turn() {
    while (import_scan_running().exchange(true)) {
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await wait.async_wait(asio::use_awaitable);
    }
}

}  // namespace

void install_import_commands(AppCommandHandlers& h) {
    h.install(AppRoute::import_scan, [](AppCommandCall) -> asio::awaitable<ApiResponse> {
        // The reading blocks; it runs on the blocking pool so the scheduler's threads stay free.
        auto scan = [] { return desktop::scan_import_sources(desktop::ImportHome::from_environment()); };
        co_await wait_for_scan_turn();
        ImportScanTurn turn;
        json sources = co_await run_blocking_here(scan);
        co_return json_response_ok(json{{"sources", std::move(sources)}});
    });
    h.install(AppRoute::import_microsoft, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await desktop::import_microsoft_command(std::move(c.state));
    });
}

}  // namespace vn
