#include "shell/startup.h"

#include <algorithm>

namespace vn::shell {

Status setup_app(platform::Shell& shell, const std::vector<std::string>& args) {
    platform::WindowSpec main;
    main.label = kMainWindow;
    main.url = kMainWindowUrl;
    main.title = "Varnelo Mail";
    main.size = {1360, 860};
    main.min_size = platform::Size{420, 600};
    main.visible = true;
    if (auto made = shell.create_window(main); !made) return made;

    if (!shell.has_window(kMainWindow)) return ok();
    bool minimized = std::ranges::find(args, std::string("--minimized")) != args.end();
    if (minimized) {
        (void)shell.hide_window(kMainWindow);
    } else {
        (void)shell.focus_window(kMainWindow);
    }
    return ok();
}

}  // namespace vn::shell
