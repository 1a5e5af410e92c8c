/*
 * Sends one mail over SMTP, or just tries the sign-in when the message is empty. smtp_send
 * connects, wraps the stream in an SmtpReader and runs smtp_dialogue, which waits for the whole
 * reply to one command before it writes the next. The helpers build on each other: read_line cuts
 * the buffered stream into lines, read_smtp_reply joins lines into a reply, smtp_command puts the
 * write in front, and smtp_expect turns an unfitting code into a refusal. A failed step before the
 * final QUIT ends the dialogue, so later steps may rely on the earlier ones.
 */
#include "bridge/smtp.h"

#include <cstring>

#include <fmt/format.h>

#include "bridge/imap_session.h"
#include "common/ascii.h"
#include "common/encoding.h"
#include "common/utf8.h"

namespace vn::bridge {

namespace {

constexpr const char* kClosed = "Verbindung beendet";
constexpr const char* kGarbled = "unverstaendliche Antwort";
constexpr std::size_t kBufferSize = 8192;
// Bounds the sum of a reply's lines, as read_line bounds just the single line: 16 lines of the
// full 64 KiB fit, one byte more does not.
constexpr std::size_t kReplyLimit = 1024 * 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writing gets the reply limit plus a second for every 64 KiB, so a large message on a slow link is not
// cut off while a server that stops reading still cannot hold the dialogue for ever.
SteadyTime write_deadline(const NetOptions& options, std::size_t size) {
    // The division drops the remainder: 65535 bytes add nothing, 1 MiB adds 16 seconds.
    return options.time().now() + options.answer + std::chrono::seconds(size / 65536);
}

}  // namespace

SmtpReader::SmtpReader(NetStream stream, NetOptions options)
    : stream_(std::move(stream)), options_(std::move(options)), buffer_(kBufferSize) {}

asio::awaitable<Status> SmtpReader::start_tls(std::string host) {
    // These bytes came before the handshake, unencrypted; if kept, they would be taken for replies
    // given inside TLS.
    buffer_.assign(kBufferSize, 0);  // what the plain stream still held is gone
    start_ = end_ = 0;
    // The stream moves into the handshake, so after a failure this reader has none to go on with
    // and the dialogue has to end.
    auto tls = co_await tls_handshake(std::move(stream_), std::move(host), options_);
    if (!tls) co_return std::unexpected(tls.error());
    stream_ = std::move(*tls);
    co_return ok();
}

// Serves what the buffer holds and reads from the stream once that is used up; a line split over
// several reads grows in `line`. The reads share one deadline, so a server that sends byte by byte
// gains no time.
asio::awaitable<Result<std::string>> SmtpReader::read_line(SteadyTime deadline) {
    std::string line;
    for (;;) {
        if (start_ < end_) {
            auto* begin = buffer_.data() + start_;
            auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
            std::size_t take = lf ? static_cast<std::size_t>(lf - begin) + 1 : end_ - start_;
            // Tested before the append, so an endless line is stopped at the limit; exactly 65536
            // bytes, line feed included, still pass.
            if (line.size() + take > kSmtpLineLimit) co_return fail(ErrorKind::invalid, kGarbled);
            line.append(begin, take);
            start_ += take;
            // What follows the line feed stays between start_ and end_ for the next call.
            if (lf) co_return line;
        }
        start_ = end_ = 0;
        auto n = co_await stream_.read_some(buffer_.data(), buffer_.size(), deadline);
        if (!n) {
            if (n.error() == asio::error::eof) co_return line;  // a last line without line feed, or nothing
            co_return std::unexpected(net_error(n.error()));
        }
        end_ = *n;
    }
}

asio::awaitable<Status> SmtpReader::write(std::string_view bytes) {
    auto w = co_await stream_.write_all(bytes.data(), bytes.size(), write_deadline(options_, bytes.size()));
    if (!w) co_return std::unexpected(net_error(w.error()));
    co_return ok();
}

// The deadline is set once for the whole reply, not for each line. The code comes from the last
// line; the codes of the lines before it are not compared with it.
asio::awaitable<Result<SmtpReply>> read_smtp_reply(SmtpReader& reader) {
    const auto deadline = reader.options().time().now() + reader.options().answer;
    SmtpReply reply;
    for (;;) {
        auto line = co_await reader.read_line(deadline);
        if (!line) co_return std::unexpected(line.error());
        // A blank line still has its line feed, so an empty string means the stream ended, perhaps
        // in the middle of a reply.
        if (line->empty()) co_return fail(ErrorKind::network, kClosed);
        if (!utf8_valid(*line)) co_return fail(ErrorKind::invalid, "stream did not contain valid UTF-8");
        if (reply.text.size() + line->size() > kReplyLimit) co_return fail(ErrorKind::invalid, kGarbled);
        reply.text += *line;
        std::string_view bare(*line);
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        if (bare.ends_with('\r')) bare.remove_suffix(1);
        // "250-SIZE" goes on, "250 OK" ends the reply. A bare "250" with CR LF has the CR at index
        // 3, hence the second test on the text without its line end.
        bool last = (line->size() > 3 && (*line)[3] == ' ') || bare.size() == 3;
        if (!last) {
            if (line->size() <= 3) co_return fail(ErrorKind::invalid, kGarbled);
            continue;
        }
        if (line->size() < 3 || !is_digit((*line)[0]) || !is_digit((*line)[1]) || !is_digit((*line)[2]))
            co_return fail(ErrorKind::invalid, kGarbled);
        reply.code = static_cast<std::uint16_t>(((*line)[0] - '0') * 100 + ((*line)[1] - '0') * 10 + ((*line)[2] - '0'));
        co_return reply;
    }
}

// An error means the exchange itself failed; a reply such as 550 is returned as a value, and the
// caller judges its code.
asio::awaitable<Result<SmtpReply>> smtp_command(SmtpReader& reader, std::string line) {
    // A line break would end the command early and start another one of the caller's text.
    if (line.find_first_of("\r\n") != std::string::npos) co_return fail(ErrorKind::invalid, "ungueltige Zeile");
    line += "\r\n";
    if (auto w = co_await reader.write(line); !w) co_return std::unexpected(w.error());
    co_return co_await read_smtp_reply(reader);
}

// The received text still carries its own code, so "550 No such user" becomes "550 550 No such
// user".
std::string smtp_refusal_text(const SmtpReply& reply) {
    return fmt::format("{} {}", reply.code, cut_layer_text(ascii_trim_space(reply.text), 200));
}

asio::awaitable<Result<SmtpReply>> smtp_expect(SmtpReader& reader, std::string line, std::uint16_t expected) {
    auto reply = co_await smtp_command(reader, std::move(line));
    if (!reply) co_return std::unexpected(reply.error());
    // With 250 expected, 251 passes (both give 2) and 451 is a refusal (4).
    if (reply->code / 100 != expected / 100) co_return fail(ErrorKind::refused, smtp_refusal_text(*reply));
    co_return reply;
}

// Keeps out what would end the address inside "<...>" or break the command line. It is no full
// syntax check: an empty address fails for want of an "@", while letters outside ASCII pass.
Result<std::string> check_smtp_address(std::string_view address) {
    bool at = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        auto c = static_cast<unsigned char>(address[i]);
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '<' || c == '>') return fail(ErrorKind::invalid, "ungueltige Adresse");
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < address.size()) {
            auto d = static_cast<unsigned char>(address[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return fail(ErrorKind::invalid, "ungueltige Adresse");
        }
        if (c == '@') at = true;
    }
    if (!at) return fail(ErrorKind::invalid, "ungueltige Adresse");
    return std::string(address);
}

std::string xoauth2_response(std::string_view user, std::string_view token) { return base64_encode(xoauth2_text(user, token)); }

// An empty authorization identity, NUL, user, NUL, password. The first NUL is built by count
// because a "\0" literal would append nothing. User "a" with password "b" gives the bytes 00 61 00
// 62, in Base64 "AGEAYg==".
std::string plain_response(std::string_view user, std::string_view password) {
    std::string t(1, '\0');
    t += user;
    t += '\0';
    t += password;
    return base64_encode(t);
}

std::string smtp_data(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 64);
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        // Looks at the input rather than at `out`, so a line counts as new after a bare LF as well
        // as after CR LF.
        bool line_start = i == 0 || message[i - 1] == '\n';
        if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
        // The server takes a line with a lone "." as the end of the message and strips the extra
        // dot from the others.
        if (c == '.' && line_start) out += '.';
        out += c;
    }
    // An existing CR LF serves as the start of the end mark, so no blank line is added. "a\n.b"
    // leaves here as "a\r\n..b\r\n.\r\n".
    if (out.size() < 2 || !out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

namespace {

asio::awaitable<Status> smtp_dialogue(SmtpReader& reader, const std::string& host, TransportSecurity security,
                                      SmtpCredentials credentials, std::string sender,
                                      std::vector<std::string> recipients, std::string message,
                                      BeforeData before_data) {
    auto greeting = co_await read_smtp_reply(reader);
    if (!greeting) co_return std::unexpected(greeting.error());
    // A server that will not serve this session (554) says so in its greeting: nothing more is asked.
    if (greeting->code / 100 != 2) {
        (void)co_await smtp_command(reader, "QUIT");
        co_return fail(ErrorKind::refused, smtp_refusal_text(*greeting));
    }
    if (auto r = co_await smtp_expect(reader, "EHLO varnelo-mail", 250); !r) co_return std::unexpected(r.error());
    if (security == TransportSecurity::starttls) {
        // A refusal is a failure: the dialogue never goes on in plain text.
        if (auto r = co_await smtp_expect(reader, "STARTTLS", 220); !r) co_return std::unexpected(r.error());
        if (auto t = co_await reader.start_tls(host); !t) co_return std::unexpected(t.error());
        // The server forgets the first EHLO with the TLS upgrade, so the greeting is repeated
        // before AUTH.
        if (auto r = co_await smtp_expect(reader, "EHLO varnelo-mail", 250); !r) co_return std::unexpected(r.error());
    }
    // The credentials go along in the AUTH line itself. A 334 that asks for more is not answered
    // but counts as a refused sign-in.
    std::string auth = credentials.oauth ? "AUTH XOAUTH2 " + xoauth2_response(credentials.user, credentials.secret)
                                         : "AUTH PLAIN " + plain_response(credentials.user, credentials.secret);
    // smtp_command instead of smtp_expect, because this refusal alone must carry
    // kSmtpSignInRefused.
    if (auto r = co_await smtp_command(reader, std::move(auth)); !r) {
        co_return std::unexpected(r.error());
    } else if (r->code / 100 != 2) {
        co_return fail_coded(ErrorKind::refused, kSmtpSignInRefused, smtp_refusal_text(*r));
    }

    // Without a message, sender and recipients are not looked at, and the dialogue goes from AUTH
    // straight to QUIT.
    if (!message.empty()) {
        auto from = check_smtp_address(sender);
        if (!from) co_return std::unexpected(from.error());
        if (auto r = co_await smtp_expect(reader, "MAIL FROM:<" + *from + ">", 250); !r) co_return std::unexpected(r.error());
        // One bad or refused recipient fails the whole mail before DATA, so it never goes to just
        // a part of the list.
        for (const auto& recipient : recipients) {
            auto to = check_smtp_address(recipient);
            if (!to) co_return std::unexpected(to.error());
            if (auto r = co_await smtp_expect(reader, "RCPT TO:<" + *to + ">", 250); !r) co_return std::unexpected(r.error());
        }
        if (before_data && !co_await before_data()) {
            (void)co_await smtp_command(reader, "QUIT");
            co_return fail(ErrorKind::cancelled, "sending stopped before the message");
        }
        if (auto r = co_await smtp_expect(reader, "DATA", 354); !r) co_return std::unexpected(r.error());
        std::string data = smtp_data(message);
        message.clear();
        // From this write on, a network error or timeout leaves open whether the server took the
        // mail; only a reply settles it.
        if (auto w = co_await reader.write(data); !w) co_return std::unexpected(w.error());
        auto reply = co_await read_smtp_reply(reader);
        if (!reply) co_return std::unexpected(reply.error());
        if (reply->code < 200 || reply->code > 299) co_return fail(ErrorKind::refused, smtp_refusal_text(*reply));
    }
    (void)co_await smtp_command(reader, "QUIT");
    // The result of QUIT is dropped on purpose: the mail is already accepted, and reporting a
    // failure now could make a caller send it twice.
    co_return ok();
}

}  // namespace

// The dialogue holds references to `reader` and `host`; both live in this coroutine's frame, which
// waits until it is done.
asio::awaitable<Status> smtp_send(std::string host, std::uint16_t port, TransportSecurity security,
                                  SmtpCredentials credentials, std::string sender, std::vector<std::string> recipients,
                                  std::string message, NetOptions options, BeforeData before_data) {
    auto stream = co_await connect_with_timeout(host, port, security, options);
    if (!stream) co_return std::unexpected(stream.error());
    SmtpReader reader(std::move(*stream), options);
    co_return co_await smtp_dialogue(reader, host, security, std::move(credentials), std::move(sender),
                                     std::move(recipients), std::move(message), std::move(before_data));
}

}  // namespace vn::bridge
