// The failure of the bridge's IMAP work: the server could not be reached, or it refused the sign-in.
#pragma once
#include <string>
#include <variant>

#include "common/result.h"

namespace vn::bridge {

struct PrivateError {
    enum class Kind { unreachable, login };
    Kind kind = Kind::unreachable;
    std::string text;
};

// The failure as one of the shared error values: a network failure, or a refused sign-in. Its code is the
// bridge's text, what a page is shown where the request gets no answer.
inline Error as_error(const PrivateError& e) {
    return Error(e.kind == PrivateError::Kind::login ? ErrorKind::refused : ErrorKind::network, e.text, "");
}

// A method's own failure: the server refused a command (NO or BAD), or an argument could not be sent.
// It becomes an "error" response of that call; the batch goes on.
struct MethodError {
    std::string type;  // "serverFail", "invalidArguments"
    std::string description;
};

// What a method meets: a failure that ends the batch, or its own failure.
using MethodFailure = std::variant<PrivateError, MethodError>;

}  // namespace vn::bridge
