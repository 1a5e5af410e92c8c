/*
 * Reads a whole regular file into memory under a size limit and reports a failed open, check or
 * read as an outcome. The path is opened first and the checks then run on the descriptor, so they
 * concern the very file that is read. read_open_file takes over the descriptor and closes it
 * before each return.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vn {

namespace {

// True when `inner` is `outer` or lies below it, compared component by component.
bool path_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Comparing components keeps "/ab" from counting as below "/a", which a plain text prefix
    // would allow.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

FileRead read_open_file(int fd, std::size_t max_bytes, const std::filesystem::path* root) {
    FileRead out;
    using Outcome = FileRead::Outcome;
    struct stat st {};
    if (root) {
        std::error_code ec;
        auto real_root = std::filesystem::canonical(*root, ec);
        // This call overwrites `ec`, so a failure of canonical above shows only in its empty
        // result; that is why the test below also looks at real_root.
        auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (ec || real_root.empty() || !path_below(real, real_root)) {
            ::close(fd);
            out.outcome = Outcome::unreadable;
            return out;
        }
    }
    if (::fstat(fd, &st) != 0) {
        out.outcome = Outcome::unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        out.outcome = Outcome::not_regular;
    } else if (st.st_size < 0 || std::size_t(st.st_size) > max_bytes) {
        out.outcome = Outcome::too_large;
    } else {
        out.outcome = Outcome::ok;
        out.bytes.reserve(std::size_t(st.st_size));
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal interrupted the read before any data came; nothing is lost by trying again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                out.outcome = Outcome::unreadable;
                break;
            }
            if (n == 0) break;
            // The file may grow while it is read: the limit holds for what is read, not only for its size.
            if (out.bytes.size() + std::size_t(n) > max_bytes) {
                out.outcome = Outcome::too_large;
                break;
            }
            out.bytes.append(buf, std::size_t(n));
        }
    }
    ::close(fd);
    // A failure midway leaves the bytes read so far, which must not pass for the file's content.
    if (out.outcome != Outcome::ok) out.bytes.clear();
    return out;
}

// Writes `failed` only when it returns a negative descriptor; otherwise the caller owns the
// descriptor and hands it to read_open_file.
int open_for_reading(const std::filesystem::path& path, FileRead& failed) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        failed.outcome = (errno == ENOENT || errno == ENOTDIR) ? FileRead::Outcome::missing : FileRead::Outcome::unreadable;
    return fd;
}

}  // namespace

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead failed;
    int fd = open_for_reading(path, failed);
    return fd < 0 ? failed : read_open_file(fd, max_bytes, nullptr);
}

FileRead read_regular_file_inside(const std::filesystem::path& path, const std::filesystem::path& root,
                                  std::size_t max_bytes) {
    FileRead failed;
    int fd = open_for_reading(path, failed);
    return fd < 0 ? failed : read_open_file(fd, max_bytes, &root);
}

}  // namespace vn
