// Errors travel as values: Result<T> holds the value or an Error with a short code and a text.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace vn {

struct Error {
    std::string code;     // stable, machine-readable ("not_found", "session_changed", "io" ...)
    std::string message;  // human-readable detail; may be empty

    Error() = default;
    Error(std::string c, std::string m = {}) : code(std::move(c)), message(std::move(m)) {}
    std::string text() const { return message.empty() ? code : code + ": " + message; }
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string code, std::string message = {}) {
    return std::unexpected<Error>(Error(std::move(code), std::move(message)));
}

inline Status ok() { return {}; }

}  // namespace vn
