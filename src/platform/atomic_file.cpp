/*
 * Writes the bytes to a uniquely named sibling of the target and moves it over the target only
 * after fsync and close succeed. Once the sibling exists, a failed step up to and including the
 * rename goes through one shared cleanup, which reports the errno text and unlinks it. Tests can
 * arm a process-wide fault that open, write, fsync and rename consult before the system call; a
 * mutex guards the plan and its count.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace vn::platform {

namespace {

std::mutex fault_mutex;
std::optional<FileFault> armed;
int counted = 0;

// True when the armed plan makes this operation fail (errno is then EIO).
bool faulted(FileFault::Op op) {
    std::lock_guard lock(fault_mutex);
    if (!armed || armed->op != op) return false;
    ++counted;
    // With nth 2 the first matching call passes and the second fails; the third passes again
    // unless from_then_on is set.
    if (counted < armed->nth || (counted > armed->nth && !armed->from_then_on)) return false;
    errno = EIO;
    return true;
}

Status failed(const char* step, const std::filesystem::path& path) {
    return fail_coded(ErrorKind::io, "io", path.string() + ": " + step + ": " + std::strerror(errno));
}

}  // namespace

void arm_file_fault(FileFault fault) {
    std::lock_guard lock(fault_mutex);
    armed = fault;
    counted = 0;
}

void disarm_file_fault() {
    std::lock_guard lock(fault_mutex);
    armed.reset();
    counted = 0;
}

Status write_file_atomically(const std::filesystem::path& path, ByteView bytes, const AtomicWrite& how) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    std::string prefix = how.temp_prefix.empty() ? "." + path.filename().string() + "." : how.temp_prefix;
    std::string temp = (folder / (prefix + "XXXXXX")).string();
    int fd = faulted(FileFault::Op::open) ? -1 : ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return failed("open", temp);
    auto give_up = [&](const char* step) {
        // The message is built first because close and unlink may overwrite errno.
        Status s = failed(step, step == std::string_view("rename") ? path : std::filesystem::path(temp));
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return s;
    };
    // fchmod sets the mode exactly, whatever the umask.
    if (::fchmod(fd, how.mode) != 0) return give_up("chmod");
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = faulted(FileFault::Op::write) ? -1 : ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return give_up("write");
        done += static_cast<size_t>(n);
    }
    if (faulted(FileFault::Op::fsync) || ::fsync(fd) != 0) return give_up("fsync");
    int closed = ::close(fd);
    // Keeps give_up from closing a descriptor number that another thread may already have been
    // given.
    fd = -1;
    if (closed != 0) return give_up("close");
    if (faulted(FileFault::Op::rename) || ::rename(temp.c_str(), path.c_str()) != 0) return give_up("rename");
    // The rename lasts only once the folder itself is on disk.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return failed("open", folder);
    // The fault plan counts this as the second fsync, so nth 2 reaches the folder.
    bool synced = !faulted(FileFault::Op::fsync) && ::fsync(dir) == 0;
    Status out = synced ? ok() : failed("fsync", folder);
    ::close(dir);
    return out;
}

}  // namespace vn::platform
