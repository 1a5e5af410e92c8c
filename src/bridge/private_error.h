// The failure of the bridge's IMAP work: the server could not be reached, or it refused the sign-in.
#pragma once
#include <string>

namespace vn::bridge {

struct PrivateError {
    enum class Kind { unreachable, login };
    Kind kind = Kind::unreachable;
    std::string text;
};

// A method's own failure: the server refused a command (NO or BAD), or an argument could not be sent.
// It becomes an "error" response of that call; the batch goes on.
struct MethodError {
    std::string type;  // "serverFail", "invalidArguments"
    std::string description;
};

}  // namespace vn::bridge
