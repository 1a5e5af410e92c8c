// The SMTP client of private accounts: one submission dialogue per call on a fresh connection
// (greeting, EHLO, STARTTLS when asked, AUTH, envelope, message, QUIT). Failures are texts; a refusal
// by the server begins with its three-digit code, and says whether it was the sign-in's.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/connector.h"
#include "common/account.h"

namespace vn::bridge {

struct SmtpCredentials {
    bool oauth = false;
    std::string user;
    std::string secret;  // the access token with oauth, else the password
};

struct SmtpReply {
    std::uint16_t code = 0;
    std::string text;  // every line as received, line ends included
};

// The stream behind an 8192-byte read buffer. Each reply is awaited at most options.answer; a reply line
// holds at most 64 KiB.
class SmtpReader {
public:
    SmtpReader(NetStream stream, NetOptions options);

    // The TLS upgrade after STARTTLS: the buffer is dropped with what it still holds, a new one follows.
    asio::awaitable<std::expected<void, std::string>> start_tls(std::string host);

    // One line up to and with its line feed (without one at the end of the stream); empty at the end.
    asio::awaitable<std::expected<std::string, std::string>> read_line(SteadyTime deadline);
    asio::awaitable<std::expected<void, std::string>> write(std::string_view bytes);

    const NetOptions& options() const { return options_; }

private:
    NetStream stream_;
    NetOptions options_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;
};

inline constexpr std::size_t kSmtpLineLimit = 64 * 1024;

// A failed dialogue. Only the server's answer to AUTH is a refused sign-in: a greeting that refuses
// the session, or a refused STARTTLS, comes before any sign-in was tried.
struct SmtpFailure {
    std::string text;
    bool sign_in_refused = false;
};

// Called once the server took sender and recipients, before DATA: from there on the message may reach the
// server. False ends the dialogue with nothing sent.
using BeforeData = std::function<asio::awaitable<bool>()>;

asio::awaitable<std::expected<void, SmtpFailure>> smtp_send(std::string host, std::uint16_t port,
                                                            TransportSecurity security, SmtpCredentials credentials,
                                                            std::string sender, std::vector<std::string> recipients,
                                                            std::string message, NetOptions options = {},
                                                            BeforeData before_data = {});

asio::awaitable<std::expected<SmtpReply, std::string>> read_smtp_reply(SmtpReader& reader);
asio::awaitable<std::expected<SmtpReply, std::string>> smtp_command(SmtpReader& reader, std::string line);
// Succeeds when the reply's code has the hundreds digit of `expected`.
asio::awaitable<std::expected<SmtpReply, std::string>> smtp_expect(SmtpReader& reader, std::string line,
                                                                   std::uint16_t expected);

std::expected<std::string, std::string> check_smtp_address(std::string_view address);
std::string xoauth2_response(std::string_view user, std::string_view token);
std::string plain_response(std::string_view user, std::string_view password);

// The message as DATA sends it: CR before every bare LF, a leading "." doubled, CR LF at the end if
// missing, then "." CR LF.
std::string smtp_data(std::string_view message);

// "<code> <reply text trimmed, at most 200 characters>": the failure text of an unexpected reply.
std::string smtp_refusal_text(const SmtpReply& reply);

}  // namespace vn::bridge
