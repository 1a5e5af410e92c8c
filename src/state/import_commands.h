// The settings-import commands "/app/import/scan" and "/app/import/microsoft". Their readers live with the
// desktop integration (src/desktop/import_*), which defines this installer; the command table calls it
// like every subsystem's, without reaching up to that floor's headers.
#pragma once

namespace vn {
class AppCommandHandlers;

void install_import_commands(AppCommandHandlers& handlers);

}  // namespace vn
