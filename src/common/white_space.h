// Unicode White_Space (ICU's property, so the rule does not change with the platform) over UTF-8 text.
#pragma once
#include <string_view>

namespace vn {

// The text without White_Space characters at either end; invalid UTF-8 counts as no white space.
std::string_view trim_white_space(std::string_view text);
// True when any character of the text is White_Space.
bool has_white_space(std::string_view text);

}  // namespace vn
