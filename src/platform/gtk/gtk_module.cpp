// The desktop shell module's entry point, which the program finds by name after loading the module.
#include <type_traits>

#include "platform/gtk_shell.h"

extern "C" [[gnu::visibility("default")]] vn::Result<vn::platform::ShellPtr> varnelo_gtk_shell_create(
    vn::platform::GtkShellOptions options) {
    auto shell = vn::platform::GtkShell::create(std::move(options));
    if (!shell) return std::unexpected(shell.error());
    return vn::platform::ShellPtr(*shell);
}

// The loader casts the looked-up symbol to this type: the two must not drift apart.
static_assert(std::is_same_v<decltype(&varnelo_gtk_shell_create), vn::platform::GtkShellEntry>);
