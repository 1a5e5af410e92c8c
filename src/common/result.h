// Errors travel as values: Result<T> holds the value or an Error of one closed kind with a text. A caller
// decides by the kind; the code is what an edge hands a peer (a PipeShell error line, a page's answer) and
// stays byte for byte what that peer has always been told.
#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vn {

enum class ErrorKind : std::uint8_t {
    not_found,    // the thing asked for is not there
    invalid,      // input or a peer's answer that does not parse or breaks a rule
    io,           // files, folders, child processes
    store,        // the offline store and its database
    crypto,       // keys, signatures, certificates, ciphers
    network,      // connecting, TLS, a transfer, the session bus
    timeout,      // a time limit ran out
    refused,      // not allowed here: untrusted, revoked, not the user's to change
    unsupported,  // not available in this run or not a form we handle
    conflict,     // already there, or the state moved under the request
    cancelled,    // stopped by the caller or by the program ending
    internal,     // a fault of ours
};

// The stable name of a kind: the code of an error made from the kind alone.
constexpr std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::invalid: return "invalid";
        case ErrorKind::io: return "io";
        case ErrorKind::store: return "store";
        case ErrorKind::crypto: return "crypto";
        case ErrorKind::network: return "network";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::refused: return "refused";
        case ErrorKind::unsupported: return "unsupported";
        case ErrorKind::conflict: return "conflict";
        case ErrorKind::cancelled: return "cancelled";
        case ErrorKind::internal: return "internal";
    }
    return "internal";
}

struct Error {
    ErrorKind kind = ErrorKind::internal;
    std::string code;     // what an edge emits: a peer's wire value where one is needed, else kind_name(kind)
    std::string message;  // human-readable detail; may be empty

    Error() : code(kind_name(kind)) {}
    Error(ErrorKind k, std::string m = {}) : kind(k), code(kind_name(k)), message(std::move(m)) {}
    Error(ErrorKind k, std::string_view wire_code, std::string m) : kind(k), code(wire_code), message(std::move(m)) {}

    bool is(ErrorKind k) const { return kind == k; }
    std::string text() const { return message.empty() ? code : code + ": " + message; }
    bool operator==(const Error&) const = default;
};

// The value or the error; a caller that drops one is warned.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using base = std::expected<T, Error>;

public:
    using base::base;
    using base::operator=;
    Result() = default;
    Result(base other) : base(std::move(other)) {}

    // Without this the value comparison of std::expected would take a Result on the right as the value.
    template <std::same_as<Result> L, std::same_as<Result> R>
    friend bool operator==(const L& a, const R& b) {
        return static_cast<const base&>(a) == static_cast<const base&>(b);
    }
    template <class E>
    friend bool operator==(const Result& a, const std::unexpected<E>& b) {
        return !a.has_value() && a.error() == b.error();
    }
};

using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message = {}) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}

// An error whose code a peer reads (a protocol's error code, a text the page shows): the kind for the
// program, the wire code for the edge.
inline std::unexpected<Error> fail_coded(ErrorKind kind, std::string_view wire_code, std::string message = {}) {
    return std::unexpected<Error>(Error(kind, wire_code, std::move(message)));
}

inline Status ok() { return {}; }

// Whether the same request may succeed when tried again later: the peer was not reached or did not answer
// in time. Work that waits for a later run (the outbox, the replay of a private account's rows) holds back
// on such a failure and gives up on any other.
inline bool retryable(const Error& e) { return e.kind == ErrorKind::network || e.kind == ErrorKind::timeout; }

}  // namespace vn
