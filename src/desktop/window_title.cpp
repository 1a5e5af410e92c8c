#include "desktop/window_title.h"

namespace vn::desktop {

std::string window_title(const std::optional<std::string>& label) {
    std::string title = kProductName;
    if (label) {
        title += " \xC2\xB7 ";  // a blank, U+00B7 MIDDLE DOT, a blank
        title += *label;
    }
    return title;
}

}  // namespace vn::desktop
