#include "state/import_commands.h"

#include "common/async_mutex.h"
#include "common/runtime.h"
#include "desktop/import_microsoft.h"
#include "desktop/import_scan.h"
#include "state/app_commands.h"
#include "state/json_answers.h"

namespace vn {

namespace {

// Scans take turns: each holds a thread of the blocking pool while it reads, and many at once would
// take every thread from the requests that need one (a waiting scan holds no thread). Never destroyed,
// so that no waiter outlives it at exit.
AsyncMutex& import_scan_turn() {
    static AsyncMutex* turn = new AsyncMutex;
    return *turn;
}

}  // namespace

void install_import_commands(AppCommandHandlers& h) {
    h.install(AppRoute::import_scan, [](AppCommandCall) -> asio::awaitable<ApiResponse> {
        // The reading blocks; it runs on the blocking pool so the scheduler's threads stay free.
        auto scan = [] { return desktop::scan_import_sources(desktop::ImportHome::from_environment()); };
        AsyncLock turn = co_await import_scan_turn().lock();
        json sources = co_await run_blocking_here(scan);
        co_return json_response_ok(json{{"sources", std::move(sources)}});
    });
    h.install(AppRoute::import_microsoft, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await desktop::import_microsoft_command(std::move(c.state));
    });
}

}  // namespace vn
