// varnelo-mail's entry: main hands control to the shell's run, with the GTK shell module as its desktop backend.
#include "platform/folders.h"
#include "platform/gtk_shell.h"
#include "shell/app.h"

int main(int argc, char** argv) {
    return vn::shell::run(argc, argv, [](const std::optional<vn::platform::RgbaImage>& icon) -> vn::Result<vn::platform::ShellPtr> {
        vn::platform::GtkShellOptions options;
        options.window_icon = icon;
        // The pages' connections trust what the gateway's do.
        options.trust_roots = vn::platform::environment_trust_roots();
        // Cookies, storage and cache of the web views live beside the program's other data.
        if (auto data = vn::platform::app_data_folder()) options.data_folder = *data / "webview";
        return vn::platform::load_gtk_shell(std::move(options));
    });
}
