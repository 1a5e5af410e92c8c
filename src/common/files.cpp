#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vn {

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    FileRead out;
    using Outcome = FileRead::Outcome;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        out.outcome = (errno == ENOENT || errno == ENOTDIR) ? Outcome::missing : Outcome::unreadable;
        return out;
    }
    struct stat st {};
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
    if (out.outcome != Outcome::ok) out.bytes.clear();
    return out;
}

}  // namespace vn
