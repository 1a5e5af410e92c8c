// Ends the process at once for a broken invariant: the text to stderr, then abort without clean-up.
#pragma once
#include <string_view>

namespace vn {
[[noreturn]] void fail_fast(std::string_view text) noexcept;
}
