// Binary registry values written as lists of byte values.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "common/bytes.h"

inline vn::Bytes b(std::initializer_list<int> v) {
    vn::Bytes out;
    for (int x : v) out.push_back(std::uint8_t(x));
    return out;
}
