// The test build's host mapping: lets the server check and discovery reach fake servers on loopback under
// the names they ask for (the built-in server, "autodiscover.<domain>"). It exists only when the build
// sets VARNELO_TEST_HOST_MAP (CMake option of that name); the shipped program maps nothing.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vn::gate {

// The environment variable a test build reads: "name=127.0.0.1:port,other.name=[::1]:port".
inline constexpr const char* kHostMapVariable = "VARNELO_TEST_HOST_MAP";

// The mapping as curl CONNECT_TO entries; always empty in a build without the option. Targets other than
// loopback addresses are left out, so that no mapping ever leads past this machine.
std::vector<std::string> probe_connect_to();

// The entries of a mapping text (the variable's format), loopback targets only.
std::vector<std::string> parse_host_map(std::string_view spec);

}  // namespace vn::gate
