#include "common/fail_fast.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vn {

void fail_fast(std::string_view text) noexcept {
    // write(2) directly: stdio may be the thing that is broken.
    std::string_view nl = "\n";
    ssize_t r = ::write(STDERR_FILENO, text.data(), text.size());
    r = ::write(STDERR_FILENO, nl.data(), nl.size());
    (void)r;
    std::abort();
}

}  // namespace vn
