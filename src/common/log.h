// The program's diagnostic log: one line per call on standard error, written whole. Causes that an answer
// does not carry (it names only an outcome, as the interface shows it) are told here.
#pragma once
#include <string_view>

namespace vn {

void log_line(std::string_view text);

}  // namespace vn
