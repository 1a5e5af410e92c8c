// Full Unicode lower-casing (the root locale's mapping, so the result does not depend on the user's
// language); invalid UTF-8 becomes U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace vn {

std::string lower_case_full(std::string_view utf8);
// The same into `out` (replaced), which keeps its capacity for the next call.
void lower_case_full(std::string_view utf8, std::string& out);

}  // namespace vn
