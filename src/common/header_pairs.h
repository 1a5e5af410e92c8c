// The one list of header fields that the shell, the local API and the fake servers of the tests pass around.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace vn {

// (name, value) pairs in their order; repeated names stay repeated.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace vn
