// Installing a verified update package on Linux. A self-contained install (the program's own folder, marked
// by kInstallMarker, the user's to replace) takes a gzip-compressed tar: it is unpacked into a staging
// folder beside the installed one, its program must answer "--version" there, and the two are swapped by
// one rename; the old files stay in the staging folder until the new program runs, so a restart that fails
// can put them back. An AppImage is one file, replaced by a rename the same way. One install at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/env.h"

namespace vn::desktop {

// The file that marks a folder as the program's own install; a package holds it at its top as well.
inline constexpr const char* kInstallMarker = ".varnelo-mail-install";

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t(2) << 30;  // all files together, unpacked
    std::size_t max_entries = 10000;
    std::size_t max_depth = 32;
};

// The pieces of a package's archive, each bounded: what a pax header or a GNU long name may hold.
inline constexpr std::size_t kMaxArchiveMetaBytes = std::size_t(64) << 10;
inline constexpr std::size_t kMaxArchiveNameBytes = 4096;

// Held while one update is downloaded and put in place: an exclusive lock on the folder that holds the
// install. A second install meanwhile is refused ("conflict"); the lock goes with the value, or with the
// exec of the restart (its descriptor is not passed on).
class InstallLock {
public:
    static Result<InstallLock> take(const std::filesystem::path& folder);
    InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

private:
    explicit InstallLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A new private folder beside `target` for one update: the downloaded package ("package"), what it unpacks
// to, and later the old files. What earlier attempts left beside `target` goes first: call it under the lock.
Result<std::filesystem::path> make_staging_folder(const std::filesystem::path& target);
inline std::filesystem::path staged_package(const std::filesystem::path& staging) { return staging / "package"; }

// Runs `program --version` as a start of its own would, through `env`'s runner and on its steady clock;
// fails unless it ends with status 0 in time.
Status probe_program(const std::filesystem::path& program, const platform::Env& env);

// The environment variable that names, for the program a restart starts, the staging folder holding the
// files it replaced; the new program removes that folder once it runs.
inline constexpr const char* kPreviousInstallVariable = "VARNELO_UPDATE_PREVIOUS";

// Removes the staging folder the variable names, when it is one beside the install of `program` and this
// user's; called by a program that has started.
void discard_previous_install(const std::filesystem::path& program, const std::optional<std::string>& named);

// Whether the installed files can be replaced by this user: the folder is a self-contained install whose
// folder, parent and every entry are this user's and writable. The failure says why not.
Status check_replaceable_folder(const std::filesystem::path& folder);

// What a swap left: the old install, kept inside the staging folder, and how to put it back.
struct ReplacedInstall {
    std::filesystem::path staging;
    std::function<Status()> put_back;
};

// Unpacks the package into `staging` (made by make_staging_folder beside `folder`), has its program answer
// "--version" and swaps it in; the old files are then in the staging folder. The package must hold the
// marker and the program `program_name`, and only plain files and folders with relative names inside it
// (pax headers and GNU long names are read; the gzip stream may have several members, nothing after them).
// On any failure the installed files stay as they were.
Result<ReplacedInstall> replace_install_folder(const std::filesystem::path& folder, ByteView package,
                                               const std::string& program_name, const std::filesystem::path& staging,
                                               const platform::Env& env, const UnpackLimits& limits = {});
// The same under the lock in a staging folder of its own, the old files removed at the end.
Status replace_install_folder(const std::filesystem::path& folder, ByteView package, const std::string& program_name,
                              const platform::Env& env, const UnpackLimits& limits = {});

// Whether a single installed file (an AppImage) can be replaced by this user.
Status check_replaceable_file(const std::filesystem::path& file);

// Makes the downloaded package in `staging` (beside `file`) executable, has it answer "--version" and
// renames it over `file`; the old file stays in the staging folder.
Result<ReplacedInstall> replace_install_file(const std::filesystem::path& file, const std::filesystem::path& staging,
                                             const platform::Env& env);

}  // namespace vn::desktop
