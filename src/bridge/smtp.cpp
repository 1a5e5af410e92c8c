#include "bridge/smtp.h"

#include <cstring>

#include <fmt/format.h>

#include "bridge/imap_session.h"
#include "common/encoding.h"

namespace vn::bridge {

namespace {

constexpr const char* kClosed = "Verbindung beendet";
constexpr const char* kGarbled = "unverstaendliche Antwort";
constexpr std::size_t kBufferSize = 8192;
constexpr std::size_t kReplyLimit = 1024 * 1024;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writing gets the reply limit plus a second for every 64 KiB, so a large message on a slow link is not
// cut off while a server that stops reading still cannot hold the dialogue for ever.
SteadyTime write_deadline(const NetOptions& options, std::size_t size) {
    return options.time().now() + options.answer + std::chrono::seconds(size / 65536);
}

}  // namespace

SmtpReader::SmtpReader(NetStream stream, NetOptions options)
    : stream_(std::move(stream)), options_(std::move(options)), buffer_(kBufferSize) {}

asio::awaitable<std::expected<void, std::string>> SmtpReader::start_tls(std::string host) {
    buffer_.assign(kBufferSize, 0);  // what the plain stream still held is gone
    start_ = end_ = 0;
    auto tls = co_await tls_handshake(std::move(stream_), std::move(host), options_);
    if (!tls) co_return std::unexpected(tls.error());
    stream_ = std::move(*tls);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::string, std::string>> SmtpReader::read_line(SteadyTime deadline) {
    std::string line;
    for (;;) {
        if (start_ < end_) {
            auto* begin = buffer_.data() + start_;
            auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
            std::size_t take = lf ? static_cast<std::size_t>(lf - begin) + 1 : end_ - start_;
            if (line.size() + take > kSmtpLineLimit) co_return std::unexpected(std::string(kGarbled));
            line.append(begin, take);
            start_ += take;
            if (lf) co_return line;
        }
        start_ = end_ = 0;
        auto n = co_await stream_.read_some(buffer_.data(), buffer_.size(), deadline);
        if (!n) {
            if (n.error() == asio::error::eof) co_return line;  // a last line without line feed, or nothing
            co_return std::unexpected(net_error_text(n.error()));
        }
        end_ = *n;
    }
}

asio::awaitable<std::expected<void, std::string>> SmtpReader::write(std::string_view bytes) {
    auto w = co_await stream_.write_all(bytes.data(), bytes.size(), write_deadline(options_, bytes.size()));
    if (!w) co_return std::unexpected(net_error_text(w.error()));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<SmtpReply, std::string>> read_smtp_reply(SmtpReader& reader) {
    const auto deadline = reader.options().time().now() + reader.options().answer;
    SmtpReply reply;
    for (;;) {
        auto line = co_await reader.read_line(deadline);
        if (!line) co_return std::unexpected(line.error());
        if (line->empty()) co_return std::unexpected(std::string(kClosed));
        if (!valid_utf8(*line)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
        if (reply.text.size() + line->size() > kReplyLimit) co_return std::unexpected(std::string(kGarbled));
        reply.text += *line;
        std::string_view bare(*line);
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        if (bare.ends_with('\r')) bare.remove_suffix(1);
        bool last = (line->size() > 3 && (*line)[3] == ' ') || bare.size() == 3;
        if (!last) {
            if (line->size() <= 3) co_return std::unexpected(std::string(kGarbled));
            continue;
        }
        if (line->size() < 3 || !is_digit((*line)[0]) || !is_digit((*line)[1]) || !is_digit((*line)[2]))
            co_return std::unexpected(std::string(kGarbled));
        reply.code = static_cast<std::uint16_t>(((*line)[0] - '0') * 100 + ((*line)[1] - '0') * 10 + ((*line)[2] - '0'));
        co_return reply;
    }
}

asio::awaitable<std::expected<SmtpReply, std::string>> smtp_command(SmtpReader& reader, std::string line) {
    // A line break would end the command early and start another one of the caller's text.
    if (line.find_first_of("\r\n") != std::string::npos) co_return std::unexpected(std::string("ungueltige Zeile"));
    line += "\r\n";
    if (auto w = co_await reader.write(line); !w) co_return std::unexpected(w.error());
    co_return co_await read_smtp_reply(reader);
}

std::string smtp_refusal_text(const SmtpReply& reply) {
    return fmt::format("{} {}", reply.code, cut_layer_text(trim(reply.text), 200));
}

asio::awaitable<std::expected<SmtpReply, std::string>> smtp_expect(SmtpReader& reader, std::string line,
                                                                   std::uint16_t expected) {
    auto reply = co_await smtp_command(reader, std::move(line));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code / 100 != expected / 100) co_return std::unexpected(smtp_refusal_text(*reply));
    co_return reply;
}

std::expected<std::string, std::string> check_smtp_address(std::string_view address) {
    bool at = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        auto c = static_cast<unsigned char>(address[i]);
        if (c < 0x20 || c == 0x7F || c == ' ' || c == '<' || c == '>') return std::unexpected(std::string("ungueltige Adresse"));
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < address.size()) {
            auto d = static_cast<unsigned char>(address[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return std::unexpected(std::string("ungueltige Adresse"));
        }
        if (c == '@') at = true;
    }
    if (!at) return std::unexpected(std::string("ungueltige Adresse"));
    return std::string(address);
}

std::string xoauth2_response(std::string_view user, std::string_view token) { return base64_encode(xoauth2_text(user, token)); }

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
        bool line_start = i == 0 || message[i - 1] == '\n';
        if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
        if (c == '.' && line_start) out += '.';
        out += c;
    }
    if (out.size() < 2 || !out.ends_with("\r\n")) out += "\r\n";
    out += ".\r\n";
    return out;
}

namespace {

asio::awaitable<std::expected<void, SmtpFailure>> smtp_dialogue(SmtpReader& reader, const std::string& host,
                                                                TransportSecurity security,
                                                                SmtpCredentials credentials, std::string sender,
                                                                std::vector<std::string> recipients,
                                                                std::string message, BeforeData before_data) {
    using Outcome = std::expected<void, SmtpFailure>;
    auto failed = [](std::string text) { return std::unexpected(SmtpFailure{std::move(text)}); };
    auto greeting = co_await read_smtp_reply(reader);
    if (!greeting) co_return failed(greeting.error());
    // A server that will not serve this session (554) says so in its greeting: nothing more is asked.
    if (greeting->code / 100 != 2) {
        (void)co_await smtp_command(reader, "QUIT");
        co_return failed(smtp_refusal_text(*greeting));
    }
    if (auto r = co_await smtp_expect(reader, "EHLO varnelo-mail", 250); !r) co_return failed(r.error());
    if (security == TransportSecurity::starttls) {
        // A refusal is a failure: the dialogue never goes on in plain text.
        if (auto r = co_await smtp_expect(reader, "STARTTLS", 220); !r) co_return failed(r.error());
        if (auto t = co_await reader.start_tls(host); !t) co_return failed(t.error());
        if (auto r = co_await smtp_expect(reader, "EHLO varnelo-mail", 250); !r) co_return failed(r.error());
    }
    std::string auth = credentials.oauth ? "AUTH XOAUTH2 " + xoauth2_response(credentials.user, credentials.secret)
                                         : "AUTH PLAIN " + plain_response(credentials.user, credentials.secret);
    if (auto r = co_await smtp_command(reader, std::move(auth)); !r) {
        co_return failed(r.error());
    } else if (r->code / 100 != 2) {
        co_return std::unexpected(SmtpFailure{smtp_refusal_text(*r), true});
    }

    if (!message.empty()) {
        auto from = check_smtp_address(sender);
        if (!from) co_return failed(from.error());
        if (auto r = co_await smtp_expect(reader, "MAIL FROM:<" + *from + ">", 250); !r) co_return failed(r.error());
        for (const auto& recipient : recipients) {
            auto to = check_smtp_address(recipient);
            if (!to) co_return failed(to.error());
            if (auto r = co_await smtp_expect(reader, "RCPT TO:<" + *to + ">", 250); !r) co_return failed(r.error());
        }
        if (before_data && !co_await before_data()) {
            (void)co_await smtp_command(reader, "QUIT");
            co_return failed("sending stopped before the message");
        }
        if (auto r = co_await smtp_expect(reader, "DATA", 354); !r) co_return failed(r.error());
        std::string data = smtp_data(message);
        message.clear();
        if (auto w = co_await reader.write(data); !w) co_return failed(w.error());
        auto reply = co_await read_smtp_reply(reader);
        if (!reply) co_return failed(reply.error());
        if (reply->code < 200 || reply->code > 299) co_return failed(smtp_refusal_text(*reply));
    }
    (void)co_await smtp_command(reader, "QUIT");
    co_return Outcome{};
}

}  // namespace

asio::awaitable<std::expected<void, SmtpFailure>> smtp_send(std::string host, std::uint16_t port,
                                                            TransportSecurity security, SmtpCredentials credentials,
                                                            std::string sender, std::vector<std::string> recipients,
                                                            std::string message, NetOptions options,
                                                            BeforeData before_data) {
    auto stream = co_await connect_with_timeout(host, port, security, options);
    if (!stream) co_return std::unexpected(SmtpFailure{stream.error()});
    SmtpReader reader(std::move(*stream), options);
    co_return co_await smtp_dialogue(reader, host, security, std::move(credentials), std::move(sender),
                                     std::move(recipients), std::move(message), std::move(before_data));
}

}  // namespace vn::bridge
