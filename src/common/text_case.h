// Full Unicode lower-casing (the root locale's mapping, so the result does not depend on the user's
// language); invalid UTF-8 becomes U+FFFD.
#pragma once
#include <string>
#include <string_view>

namespace vn {

std::string lower_case_full(std::string_view utf8);

}  // namespace vn
