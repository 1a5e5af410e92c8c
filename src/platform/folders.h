// Where the program keeps its files: the application data and cache folders and the temporary folder.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/environment.h"

namespace vn::platform {

inline constexpr const char* kAppFolderName = "com.varnelo.mail";

// $XDG_DATA_HOME/com.varnelo.mail, or ~/.local/share/com.varnelo.mail when XDG_DATA_HOME is unset or not an
// absolute path; none when neither it nor HOME gives an absolute path.
std::optional<std::filesystem::path> app_data_folder(const EnvReader& env = read_environment);

// $XDG_CACHE_HOME/com.varnelo.mail, or ~/.cache/com.varnelo.mail, by the same rules: what can be made
// again (the web view's cache), which cleaners and backups treat as such.
std::optional<std::filesystem::path> app_cache_folder(const EnvReader& env = read_environment);

// Moves the folder `from` (this user's, not a link) to `to` where nothing is yet; where `to` exists or the
// rename fails, `from` is removed: only a cache is moved this way.
void move_folder_once(const std::filesystem::path& from, const std::filesystem::path& to);

enum class FolderUse {
    own,               // the data folder: must be this user's and writable by no one else
    in_shared_folder,  // below a folder others can write (the temporary folder): also made 0700
};

// Creates the folder with its missing parents (each new one 0700) and checks what is there: a folder, not
// a link, owned by this user, that no other user may write; one that others may still read is made 0700.
// A folder that fails is refused with the reason, never used: another user could have planted its files.
Status create_private_folder(const std::filesystem::path& folder, FolderUse use = FolderUse::own);

// This user's own folder in the temporary folder, "com.varnelo.mail-<uid>", made and checked as above;
// it stands in for a data folder that cannot be determined.
Result<std::filesystem::path> private_temp_folder(const EnvReader& env = read_environment);

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_folder(const EnvReader& env = read_environment);

// From here on every file and folder this process creates, the web engine's processes included, is the
// user's alone (umask 077). The user's own mask is kept: the programs started for the user (a browser, a
// file's viewer) get it back.
void make_created_files_private();
// The user's mask while make_created_files_private is in force.
std::optional<unsigned> user_creation_mask();

// Makes `folder` and everything below it that is this user's private (folders 0700, files 0600), links
// neither followed nor changed: the tree an older start left readable to others.
void make_tree_private(const std::filesystem::path& folder);

}  // namespace vn::platform

namespace vn::platform {

// The user's download folder: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (else
// ~/.config/user-dirs.dirs), when it names an absolute path or one below "$HOME/"; else ~/Downloads. None
// without an absolute HOME.
std::optional<std::filesystem::path> download_folder(const EnvReader& env = read_environment);

}  // namespace vn::platform
