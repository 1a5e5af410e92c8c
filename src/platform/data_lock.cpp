/*
 * Takes an exclusive, non-blocking flock on a file in the data folder and publishes the holder's
 * socket path in that same file. The winner rewrites the contents only after locking; a loser
 * reads them without the lock, so it may find them empty or stale.
 */
#include "platform/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/folders.h"

namespace vn::platform {

namespace {
constexpr const char* kLockName = "varnelo.lock";
// A path of 4095 bytes plus its line end still fits; a longer one counts as unknown.
constexpr std::size_t kMaxSocketPath = 4096;
}  // namespace

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::take(const std::filesystem::path& folder,
                                                             const std::filesystem::path& socket,
                                                             std::optional<std::filesystem::path>* holder_socket) {
    if (auto made = create_private_folder(folder); !made) return std::unexpected(made.error());
    auto path = folder / kLockName;
    // No O_TRUNC: the open precedes the lock and would wipe the holder's line. O_CLOEXEC keeps an
    // exec'd child from prolonging the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail_coded(ErrorKind::io, "lock", path.string() + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because pread and close may overwrite errno.
        int why = errno;
        if (why == EWOULDBLOCK && holder_socket) {
            std::string text(kMaxSocketPath, '\0');
            ssize_t n = ::pread(fd, text.data(), text.size(), 0);
            if (n > 0) {
                text.resize(std::size_t(n));
                if (auto end = text.find('\n'); end != std::string::npos) *holder_socket = text.substr(0, end);
            }
        }
        ::close(fd);
        if (why == EWOULDBLOCK) return fail_coded(ErrorKind::conflict, "held", path.string());
        return fail_coded(ErrorKind::io, "lock", path.string() + ": " + std::strerror(why));
    }
    // The holder's socket, whole lines only: a reader that finds no line end knows of no socket.
    std::string line = socket.string() + "\n";
    // Should this fail, the lock holds all the same; only a hand-over from another runtime folder is lost.
    if (::ftruncate(fd, 0) == 0) {
        ssize_t written = ::pwrite(fd, line.data(), line.size(), 0);
        (void)written;
    }
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

DataFolderLock::~DataFolderLock() {
    // Closing frees the lock; the file stays, since unlinking it could let two programs lock
    // different files of one name.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vn::platform
