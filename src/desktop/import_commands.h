// The settings-import commands "/app/import/scan" and "/app/import/microsoft". Their readers live here with
// the desktop integration, above the command table: start-up adds them to it (install_app_commands).
#pragma once

namespace vn {
class AppCommandHandlers;
}

namespace vn::desktop {

void install_import_commands(AppCommandHandlers& handlers);

}  // namespace vn::desktop
