/*
 * Works out folder paths from the environment and makes folders that other users cannot get into.
 * The path functions only compute; create_private_folder and private_temp_folder touch the disk
 * and report a refusal, while move_folder_once and make_tree_private do what they can without
 * reporting. The user's original creation mask is the one piece of shared state, kept for the
 * whole process. download_folder additionally reads the desktop's own settings file.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace vn::platform {

namespace {

std::optional<std::filesystem::path> absolute_from(const EnvReader& env, const char* name) {
    auto value = env(name);
    // A relative value counts as unset, as it would depend on the current folder: XDG_DATA_HOME
    // "data" with HOME "/home/u" leads below /home/u/.local/share.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::optional<std::filesystem::path> app_data_folder(const EnvReader& env) {
    if (auto data = absolute_from(env, "XDG_DATA_HOME")) return *data / kAppFolderName;
    if (auto home = absolute_from(env, "HOME")) return *home / ".local" / "share" / kAppFolderName;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_cache_folder(const EnvReader& env) {
    if (auto cache = absolute_from(env, "XDG_CACHE_HOME")) return *cache / kAppFolderName;
    if (auto home = absolute_from(env, "HOME")) return *home / ".cache" / kAppFolderName;
    return std::nullopt;
}

void move_folder_once(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    // lstat looks at the link itself, so a link at `from` is left alone, as is a folder of another
    // user.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    // The ENOENT test matters because rename would silently replace an empty folder already at
    // `to`.
    if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0) return;
    // Already moved once, or on another file system: what is left is only a cache, made again on use.
    std::error_code ec;
    std::filesystem::remove_all(from, ec);
}

namespace {
// -1 means no mask has been kept; real masks are never negative.
std::atomic<int> saved_mask{-1};
}  // namespace

void make_created_files_private() {
    mode_t old = ::umask(077);
    int expected = -1;
    // A second call keeps the mask the user started with.
    saved_mask.compare_exchange_strong(expected, int(old));
}

std::optional<unsigned> user_creation_mask() {
    int mask = saved_mask.load();
    if (mask < 0) return std::nullopt;
    return unsigned(mask);
}

void make_tree_private(const std::filesystem::path& folder) {
    auto tighten = [](const std::filesystem::path& p) {
        struct stat st {};
        // lstat reports a link as a link, which is neither of the two kinds changed below, so its
        // target stays untouched.
        if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
        if (S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(p.c_str(), 0700);
        // Only the owner's bits survive: 0644 becomes 0600, and an executable 0755 becomes 0700.
        if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 0700);
    };
    std::error_code ec;
    // The top folder comes first, which shuts others out before the walk below it begins.
    tighten(folder);
    // The iterator does not enter linked folders by default. The first error ends the walk, and
    // entries not yet reached keep their modes.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec))
        tighten(it->path());
}

Status create_private_folder(const std::filesystem::path& folder, FolderUse) {
    // Missing parents are made 0700 as well: a folder this program makes is nobody else's to read.
    std::filesystem::path partial;
    for (const auto& part : folder.parent_path()) {
        partial /= part;
        // For "/a/b/c" this tries "/a" and "/a/b"; the root is skipped. Failures are ignored,
        // since a parent that is really missing makes the mkdir below fail.
        if (partial.has_relative_path()) ::mkdir(partial.c_str(), 0700);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail_coded(ErrorKind::io, "folder", folder.string() + ": " + std::strerror(errno));
    // O_NOFOLLOW refuses a link in the last place. The checks and the mode change then go through
    // this descriptor, so they concern the same folder even if the name is exchanged meanwhile.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_coded(ErrorKind::io, "folder", folder.string() + " is not a folder: " + std::strerror(errno));
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "is not a folder";
    } else if (st.st_uid != ::geteuid()) {
        why = "belongs to another user";
    } else if ((st.st_mode & 022) != 0) {
        why = "may be written by other users";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        // An own folder an older start left readable is closed as well.
        why = "cannot be made private";
    }
    ::close(fd);
    if (!why.empty()) return fail_coded(ErrorKind::io, "folder", folder.string() + " " + why);
    return ok();
}

Result<std::filesystem::path> private_temp_folder(const EnvReader& env) {
    // The user id in the name keeps users apart who share one temporary folder.
    auto folder = temp_folder(env) / (std::string(kAppFolderName) + "-" + std::to_string(::geteuid()));
    if (auto made = create_private_folder(folder, FolderUse::in_shared_folder); !made) return std::unexpected(made.error());
    return folder;
}

std::filesystem::path temp_folder(const EnvReader& env) {
    if (auto tmp = absolute_from(env, "TMPDIR")) return *tmp;
    return "/tmp";
}

}  // namespace vn::platform

namespace vn::platform {

std::optional<std::filesystem::path> download_folder(const EnvReader& env) {
    auto home = env("HOME");
    if (!home || !std::filesystem::path(*home).is_absolute()) return std::nullopt;
    std::filesystem::path config = std::filesystem::path(*home) / ".config";
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) config = *xdg;
    // If the file is missing, the stream is false from the start, the loop is skipped and the
    // default below applies.
    std::ifstream dirs(config / "user-dirs.dirs");
    std::string line;
    std::optional<std::filesystem::path> found;
    // Lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads" or XDG_DOWNLOAD_DIR="/abs/path"; the last one counts.
    while (dirs && std::getline(dirs, line)) {
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
        std::string_view l = line;
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        if (!l.starts_with(key)) continue;
        l.remove_prefix(key.size());
        auto close = l.find('"');
        // A line without its closing quote is passed over and does not disturb a value found
        // earlier.
        if (close == std::string_view::npos) continue;
        std::string value(l.substr(0, close));
        // The 6 is the length of "$HOME/": with HOME "/home/u", "$HOME/Files/In" becomes
        // "/home/u/Files/In". Other relative values match no branch and leave `found` unchanged.
        if (value.starts_with("$HOME/")) found = std::filesystem::path(*home) / value.substr(6);
        else if (value == "$HOME") found = std::filesystem::path(*home);
        else if (!value.empty() && value.front() == '/') found = std::filesystem::path(value);
    }
    // The folder set to the home folder itself means "no download folder" to the desktop: use the default.
    if (found && *found != std::filesystem::path(*home)) return found;
    return std::filesystem::path(*home) / "Downloads";
}

}  // namespace vn::platform
