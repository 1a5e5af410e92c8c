// The title of every app window: the product name, and the server's label when it is not the built-in one.
#pragma once
#include <optional>
#include <string>

namespace vn::desktop {

inline constexpr const char* kProductName = "Varnelo Mail";

// "Varnelo Mail" without a label, else "Varnelo Mail · " and the label unchanged.
std::string window_title(const std::optional<std::string>& label);

}  // namespace vn::desktop
