#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vn {

void log_line(std::string_view text) {
    std::string line = "varnelo-mail: ";
    line += text;
    line += '\n';
    // One write, so that lines of several threads do not mix.
    for (std::size_t off = 0; off < line.size();) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += std::size_t(n);
    }
}

}  // namespace vn
