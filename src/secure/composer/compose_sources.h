// What the message composer takes from outside its input: the time, the host name, unique tokens and
// random bytes. Tests put in fixed ones so that composed messages are fixed bytes.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vn::secure {

class ComposeSources {
public:
    virtual ~ComposeSources() = default;
    // The Date header.
    virtual std::chrono::system_clock::time_point now() = 0;
    // The part of a Message-ID after the "@".
    virtual std::string host_name() = 0;
    // A token no other call returns (Message-IDs, multipart boundaries): three lower-case hex numbers
    // joined by `separator`.
    virtual std::string unique_token(char separator) = 0;
    virtual void random_bytes(std::span<std::uint8_t> out) = 0;
};

// The process clock, this machine's host name, the operating system's random source, and tokens made of
// the time in nanoseconds, a per-thread counter and the making thread. Safe on any thread.
ComposeSources& system_compose_sources();

// The token's shape: the nanoseconds since 1970 (0 before), `counter` and `thread_tag`, each in lower-case
// hex without leading zeros.
std::string format_unique_token(std::chrono::system_clock::time_point time, std::uint64_t counter,
                                std::uint64_t thread_tag, char separator);

// The host name fit for a Message-ID: letters, digits, "-" and "." only, else "localhost".
std::string message_id_host(std::string_view name);

}  // namespace vn::secure
