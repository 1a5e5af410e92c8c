// ASCII-only text helpers for protocol tokens (header names, schemes), independent of the locale.
#pragma once
#include <string>
#include <string_view>

namespace vn {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline std::string ascii_lowered(std::string s) {
    for (auto& c : s) c = ascii_lower(c);
    return s;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace vn
