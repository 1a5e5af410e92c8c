// Our IMAP client protocol layer over a NetStream: command tags, reading responses with the bounded
// parser, commands with their tagged completion, AUTHENTICATE and APPEND continuations, SELECT's mailbox
// data. Failure texts begin with "io: ", "bad response: ", "no response: ", "parse: " or "validate: " and
// never hold a command's arguments.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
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

class Client {
public:
    // `answer` bounds the wait for every command's answer.
    explicit Client(NetStream stream, std::chrono::milliseconds answer = std::chrono::seconds(120), Limits limits = {});

    // One response of the server, read within `limit` (the greeting). Kind closed when the stream ended
    // before any byte of it.
    asio::awaitable<ImapResult<Response>> read_response(std::chrono::milliseconds limit);

    // Sends "<tag> <command>" and waits for its tagged completion: OK gives the result, NO and BAD fail
    // with the server's text. A command line holding CR or LF is refused before anything is sent.
    asio::awaitable<ImapResult<CommandResult>> run(std::string_view command);

    // AUTHENTICATE <mechanism>: each continuation's decoded challenge goes to `respond`, whose answer is
    // sent Base64-encoded (an empty answer as an empty line). A challenge that is not Base64 fails.
    using Responder = std::function<std::string(std::string_view challenge, unsigned index)>;
    asio::awaitable<ImapResult<CommandResult>> authenticate(std::string_view mechanism, Responder respond);

    // APPEND with a synchronizing literal: `arguments` (the quoted mailbox, flags, date) before it.
    asio::awaitable<ImapResult<CommandResult>> append(std::string_view arguments, std::string_view message);

    asio::awaitable<ImapResult<MailboxData>> select(std::string_view mailbox);
    asio::awaitable<ImapResult<CommandResult>> noop();
    asio::awaitable<ImapResult<CommandResult>> logout();

    // The stream back for the TLS upgrade after STARTTLS; whatever the server sent beyond the completion
    // is discarded, never read as TLS.
    NetStream take_stream();
    // The upgraded stream after the handshake; tags go on counting.
    void replace_stream(NetStream stream);

    // The tag the next command gets. Untagged data that arrived between commands (EXISTS, EXPUNGE ...)
    // comes with the next command's result.
    std::string next_tag() const;

private:
    asio::awaitable<ImapResult<void>> send(std::string_view bytes, SteadyTime deadline);
    asio::awaitable<ImapResult<Response>> read(SteadyTime deadline);
    asio::awaitable<ImapResult<Response>> finish(std::string tag, SteadyTime deadline, CommandResult& result,
                                                 const std::function<asio::awaitable<ImapResult<void>>(const Response&)>& on_continue);
    static ImapResult<CommandResult> completion(CommandResult result);

    NetStream stream_;
    std::chrono::milliseconds answer_;
    Limits limits_;
    std::string buffer_;
    std::uint64_t counter_ = 0;
};

}  // namespace vn::bridge::imap
