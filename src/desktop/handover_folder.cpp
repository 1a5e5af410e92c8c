/*
 * Names the folder that hand-over jobs pass through and opens it: handover_folder works out the
 * path from the environment, and open_handover_folder creates that folder and checks it before
 * giving the path out.
 */
#include "desktop/handover_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace vn::desktop {

std::filesystem::path handover_folder(const platform::EnvReader& env) {
    if (auto run = env("XDG_RUNTIME_DIR"); run && std::filesystem::path(*run).is_absolute())
        return std::filesystem::path(*run) / "varnelo-mail-mapi";
    return platform::temp_folder(env) / ("varnelo-mail-mapi-" + std::to_string(::geteuid()));
}

Result<std::filesystem::path> open_handover_folder(const platform::EnvReader& env) {
    auto folder = handover_folder(env);
    if (auto made = platform::create_private_folder(folder, platform::FolderUse::in_shared_folder); !made)
        return std::unexpected(made.error());
    struct stat st {};
    // The mask 077 covers the group and other bits, so mode 0750 is refused and 0700 passes.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(ErrorKind::io, folder.string() + " is not a private folder of this user");
    return folder;
}

}  // namespace vn::desktop
