// The SMTP client of private accounts: one submission dialogue per call on a fresh connection
// (greeting, EHLO, STARTTLS when asked, AUTH, envelope, message, QUIT). A failure's message is the text
// the bridge reports; a refusal by the server (kind refused) begins with its three-digit code and says by
// its code whether it was the sign-in's. The other kinds: network (the connection), timeout, invalid (a
// garbled reply, an address or line it will not send) and cancelled (stopped before the message).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "bridge/connector.h"
#include "common/account.h"
#include "common/result.h"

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
    asio::awaitable<Status> start_tls(std::string host);

    // One line up to and with its line feed (without one at the end of the stream); empty at the end.
    asio::awaitable<Result<std::string>> read_line(SteadyTime deadline);
    asio::awaitable<Status> write(std::string_view bytes);

    const NetOptions& options() const { return options_; }

private:
    NetStream stream_;
    NetOptions options_;
    std::vector<char> buffer_;
    std::size_t start_ = 0, end_ = 0;
};

inline constexpr std::size_t kSmtpLineLimit = 64 * 1024;

// The code of the refusal that was the server's answer to AUTH. Only that one is a refused sign-in: a
// greeting that refuses the session, or a refused STARTTLS, comes before any sign-in was tried.
inline constexpr std::string_view kSmtpSignInRefused = "sign_in_refused";
inline bool smtp_sign_in_refused(const Error& e) { return e.is(ErrorKind::refused) && e.code == kSmtpSignInRefused; }

// Called once the server took sender and recipients, before DATA: from there on the message may reach the
// server. False ends the dialogue with nothing sent.
using BeforeData = std::function<asio::awaitable<bool>()>;

asio::awaitable<Status> smtp_send(std::string host, std::uint16_t port, TransportSecurity security,
                                  SmtpCredentials credentials, std::string sender, std::vector<std::string> recipients,
                                  std::string message, NetOptions options = {}, BeforeData before_data = {});

asio::awaitable<Result<SmtpReply>> read_smtp_reply(SmtpReader& reader);
asio::awaitable<Result<SmtpReply>> smtp_command(SmtpReader& reader, std::string line);
// Succeeds when the reply's code has the hundreds digit of `expected`; else a refusal.
asio::awaitable<Result<SmtpReply>> smtp_expect(SmtpReader& reader, std::string line, std::uint16_t expected);

Result<std::string> check_smtp_address(std::string_view address);
std::string xoauth2_response(std::string_view user, std::string_view token);
std::string plain_response(std::string_view user, std::string_view password);

// The message as DATA sends it: CR before every bare LF, a leading "." doubled, CR LF at the end if
// missing, then "." CR LF.
std::string smtp_data(std::string_view message);

// "<code> <reply text trimmed, at most 200 characters>": the failure text of an unexpected reply.
std::string smtp_refusal_text(const SmtpReply& reply);

}  // namespace vn::bridge
