// The failure of the bridge's IMAP work: the server could not be reached, or it refused the sign-in.
#pragma once
#include <string>

namespace vn::bridge {

struct PrivateError {
    enum class Kind { unreachable, login };
    Kind kind = Kind::unreachable;
    std::string text;
};

}  // namespace vn::bridge
