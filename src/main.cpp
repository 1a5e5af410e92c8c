// varnelo-mail's entry: main hands control to the shell's run, with the GTK shell module as its desktop backend.
#include <sys/stat.h>

#include "platform/folders.h"
#include "platform/gtk_shell.h"
#include "shell/app.h"

int main(int argc, char** argv) {
    return vn::shell::run(argc, argv, [](const std::optional<vn::platform::RgbaImage>& icon) -> vn::Result<vn::platform::ShellPtr> {
        vn::platform::GtkShellOptions options;
        options.window_icon = icon;
        // The pages' connections trust what the gateway's do.
        options.trust_roots = vn::platform::environment_trust_roots();
        // Cookies, storage and cache of the web views live beside the program's other data, in folders
        // made private before the engine writes there; a tree an older start left open is closed first.
        if (auto data = vn::platform::app_data_folder()) {
            auto webview = *data / "webview";
            struct stat st {};
            if (::lstat(webview.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
                vn::platform::make_tree_private(webview);
            if (vn::platform::create_private_folder(*data) && vn::platform::create_private_folder(webview)) {
                options.data_folder = webview;
                // The engine's cache is a cache: below the user's cache folder, where an older start's moves.
                auto cache = vn::platform::app_cache_folder();
                if (cache && vn::platform::create_private_folder(*cache)) {
                    vn::platform::move_folder_once(webview / "cache", *cache / "webview");
                    if (vn::platform::create_private_folder(*cache / "webview")) options.cache_folder = *cache / "webview";
                }
                if (!options.cache_folder && !vn::platform::create_private_folder(webview / "cache")) options.data_folder.reset();
            }
        }
        return vn::platform::load_gtk_shell(std::move(options));
    });
}
