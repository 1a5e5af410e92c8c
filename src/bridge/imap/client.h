// Our IMAP client protocol layer over a NetStream: command tags, reading responses with the bounded
// parser, commands with their tagged completion, AUTHENTICATE and APPEND continuations, SELECT's mailbox
// data. Failure texts begin with "io: ", "bad response: ", "no response: ", "parse: " or "validate: " and
// never hold a command's arguments.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/connector.h"
#include "bridge/imap/response.h"

namespace vn::bridge::imap {

struct Failure {
    enum class Kind : std::uint8_t { io, closed, no, bad, parse, validate };
    Kind kind = Kind::io;
    std::string text;  // with its prefix
};

template <class T>
using ImapResult = std::expected<T, Failure>;

// A text as an IMAP quoted string (backslash and double quote escaped); refused when it holds CR or LF.
ImapResult<std::string> quote(std::string_view text);

// The untagged responses that came with a command, and its tagged completion (OK).
struct CommandResult {
    std::vector<Response> untagged;
    Response done;
};

// What SELECT reports about the mailbox; absent numbers were not sent.
struct MailboxData {
    std::optional<std::uint32_t> exists, recent, uidvalidity, uidnext, unseen;
    std::vector<std::string> flags, permanent_flags;
    bool read_only = false;
};

// "APPENDUID 38505 3955" and "COPYUID 38505 304,319:320 3956:3958".
struct AppendUid {
    std::uint32_t uidvalidity = 0;
    std::uint32_t uid = 0;
};
struct CopyUid {
    std::uint32_t uidvalidity = 0;
    std::string source, dest;  // UID sets as sent
};
std::optional<std::uint32_t> code_number(const Response& r, std::string_view name);  // UIDVALIDITY, UIDNEXT ...
std::optional<AppendUid> append_uid(const Response& r);
std::optional<CopyUid> copy_uid(const Response& r);

// How long a command may take. The server may stay silent for at most `idle` at a time (after a send,
// plus the allowance for the bytes sent, which it may still be reading); the whole
// command has `total`, plus a second for every `bytes_per_second` bytes it sends or is expected to
// receive, so that a large message on a slow link has the time it needs (as SMTP's writes do).
struct Timing {
    std::chrono::milliseconds idle{120000};
    std::chrono::milliseconds total{120000};
    std::uint64_t bytes_per_second = 65536;
};

// Which untagged responses a command keeps; the others are dropped as they arrive and cost nothing
// of the command's bound.
using Keep = std::function<bool(const Response&)>;
// Takes each kept untagged response as it arrives, instead of the command's result collecting it, so
// that the caller works on a long answer while the rest of it is still on its way.
using Take = std::function<void(Response&&)>;

// The UID item of a FETCH response; none for any other response or a FETCH without it.
std::optional<std::uint32_t> fetch_uid(const Response& r);
// Keeps every response but the FETCH answers for other UIDs (another client's flag change, or a
// server's answers to what was never asked).
Keep fetches_of(std::vector<std::uint32_t> uids);

// Its limits run on the clock of its stream.
class Client {
public:
    explicit Client(NetStream stream, Timing timing = {}, Limits limits = {});

    // One response of the server, read within `limit` (the greeting). Kind closed when the stream ended
    // before any byte of it.
    asio::awaitable<ImapResult<Response>> read_response(std::chrono::milliseconds limit);

    // Sends "<tag> <command>" and waits for its tagged completion: OK gives the result, NO and BAD fail
    // with the server's text. A command line holding CR or LF is refused before anything is sent.
    // `expected` is the size of the answer the caller expects (message bodies), which lengthens the
    // command's time limit; `keep` chooses the untagged responses kept.
    asio::awaitable<ImapResult<CommandResult>> run(std::string_view command, std::uint64_t expected = 0, Keep keep = {});
    // The same, each kept untagged response handed to `take` as it is read (the result holds none of them);
    // the bound on what a command keeps counts them all the same.
    asio::awaitable<ImapResult<CommandResult>> run(std::string_view command, std::uint64_t expected, Keep keep, Take take);

    // AUTHENTICATE <mechanism>: each continuation's decoded challenge goes to `respond`, whose answer is
    // sent Base64-encoded (an empty answer as an empty line). A challenge that is not Base64 fails.
    using Responder = std::function<std::string(std::string_view challenge, unsigned index)>;
    asio::awaitable<ImapResult<CommandResult>> authenticate(std::string_view mechanism, Responder respond);

    // APPEND with a synchronizing literal: `arguments` (the quoted mailbox, flags, date) before it.
    asio::awaitable<ImapResult<CommandResult>> append(std::string_view arguments, std::string_view message);

    asio::awaitable<ImapResult<MailboxData>> select(std::string_view mailbox);
    asio::awaitable<ImapResult<CommandResult>> noop();
    asio::awaitable<ImapResult<CommandResult>> logout();

    // No command runs past this point in time (the end of the request the session serves); none: no
    // such bound.
    void set_ceiling(std::optional<SteadyTime> ceiling) { ceiling_ = ceiling; }
    std::optional<SteadyTime> ceiling() const { return ceiling_; }

    // True once a command timed out, the connection broke or an answer could not be read: the rest of
    // that answer may still come, so every later command fails at once and the session is to be dropped.
    bool broken() const { return broken_; }

    // The stream back for the TLS upgrade after STARTTLS; whatever the server sent beyond the completion
    // is discarded, never read as TLS.
    NetStream take_stream();
    // The upgraded stream after the handshake; tags go on counting.
    void replace_stream(NetStream stream);

private:
    using OnContinue = std::function<asio::awaitable<ImapResult<void>>(const Response&)>;
    std::chrono::milliseconds allowance(std::uint64_t bytes) const;
    SteadyTime deadline_for(std::uint64_t bytes) const;
    asio::awaitable<ImapResult<void>> send(std::string_view bytes, SteadyTime deadline);
    asio::awaitable<ImapResult<Response>> read(SteadyTime deadline);
    asio::awaitable<ImapResult<CommandResult>> command(std::string line, SteadyTime deadline, const Keep& keep,
                                                       const OnContinue& on_continue, const Take& take = {});
    ImapResult<CommandResult> settle(ImapResult<CommandResult> result);
    static ImapResult<CommandResult> completion(CommandResult result);

    NetStream stream_;
    Timing timing_;
    Limits limits_;
    std::optional<SteadyTime> ceiling_;
    static constexpr std::size_t kChunk = 65536;
    std::unique_ptr<char[]> chunk_;  // what one read brings
    std::string buffer_;
    std::size_t head_ = 0;   // the bytes before it are read
    Framer framer_{limits_};
    std::size_t last_size_ = 0;  // of the response read last, on the wire
    SteadyTime quiet_until_{};   // the server may be silent until then, reading what was sent
    std::uint64_t counter_ = 0;
    bool broken_ = false;
};

}  // namespace vn::bridge::imap
