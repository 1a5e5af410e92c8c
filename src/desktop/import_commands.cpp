#include "state/import_commands.h"

#include "common/runtime.h"
#include "desktop/import_microsoft.h"
#include "desktop/import_scan.h"
#include "state/app_commands.h"
#include "state/json_answers.h"

namespace vn {

void install_import_commands(AppCommandHandlers& h) {
    h.install(AppRoute::import_scan, [](AppCommandCall) -> asio::awaitable<ApiResponse> {
        // The reading blocks; it runs on the blocking pool so the scheduler's threads stay free.
        auto scan = [] { return desktop::scan_import_sources(desktop::ImportHome::from_environment()); };
        json sources = co_await run_blocking_here(scan);
        co_return json_response_ok(json{{"sources", std::move(sources)}});
    });
    h.install(AppRoute::import_microsoft, [](AppCommandCall c) -> asio::awaitable<ApiResponse> {
        co_return co_await desktop::import_microsoft_command(std::move(c.state));
    });
}

}  // namespace vn
