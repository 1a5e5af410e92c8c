/*
 * Brings an account from no connection to a selected folder and reuses the session in between.
 * select_private_folder asks ensure_imap_session for a session; when the entry has none that
 * works, the tokens are refreshed and open_imap_session connects, reads the greeting, upgrades to
 * TLS if configured and signs in, in that order. Failures before the sign-in are reported as
 * unreachable, token and sign-in failures as login errors. The new session is stored in the entry
 * only after all steps succeeded.
 */
#include "bridge/imap_session.h"

#include "bridge/oauth.h"
#include "common/fail_fast.h"

namespace vn::bridge {

namespace {

std::unexpected<PrivateError> unreachable(std::string text) {
    return std::unexpected(PrivateError{PrivateError::Kind::unreachable, std::move(text)});
}

std::unexpected<PrivateError> refused(std::string text) {
    return std::unexpected(PrivateError{PrivateError::Kind::login, std::move(text)});
}

// XOAUTH2 with a token, else LOGIN; every failure is a refused sign-in.
asio::awaitable<std::expected<void, PrivateError>> sign_in(ImapSession& session, const Account& account,
                                                           const std::optional<std::string>& token) {
    if (token) {
        // The token on the first continuation; a later one carries the server's error challenge, which
        // is answered with an empty line so that the server completes the command.
        std::string text = xoauth2_text(account.login, *token);
        // The callback refers to the local text, which stays alive because this coroutine is
        // suspended until authenticate ends.
        auto done = co_await session.authenticate("XOAUTH2", [&](std::string_view, unsigned index) {
            return index == 0 ? text : std::string();
        });
        if (!done) co_return refused(cut_layer_text(done.error().text));
    } else {
        // Both values are quoted before anything is sent, so one that cannot be quoted ends the
        // sign-in without a command.
        auto login = imap::quote(account.login);
        if (!login) co_return refused(login.error().text);
        auto password = imap::quote(account.password);
        if (!password) co_return refused(password.error().text);
        auto done = co_await session.run("LOGIN " + *login + " " + *password);
        if (!done) co_return refused(cut_layer_text(done.error().text));
    }
    co_return std::expected<void, PrivateError>{};
}

}  // namespace

// Both places need the new value: entry.net is copied when a session is opened later, while an
// open session would keep the ceiling of the previous request.
void set_request_deadline(PrivateAccountEntry& entry, std::optional<SteadyTime> deadline) {
    entry.net.deadline = deadline;
    if (entry.session) entry.session->set_ceiling(deadline);
}

std::string cut_layer_text(std::string_view text, std::size_t characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. With a limit of 2,
        // "aéb" counts a and é, skips the second byte of é and cuts at b, index 3, giving "aé".
        bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_character && count++ == characters) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

std::string xoauth2_text(std::string_view user, std::string_view token) {
    std::string t = "user=";
    t += user;
    t += '\x01';
    // Kept apart from the 0x01 before it: in one literal, the "a" of "auth" would be read as
    // another hex digit of the escape.
    t += "auth=Bearer ";
    t += token;
    t += "\x01\x01";
    return t;
}

asio::awaitable<std::expected<std::unique_ptr<ImapSession>, PrivateError>> open_imap_session(
    Account account, std::optional<std::string> token, NetOptions options) {
    if (options.deadline) {
        // Connecting and the greeting fit into what is left of the request as well.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline - options.time().now());
        // A deadline already past gives a negative rest, which becomes zero. With 3 s left, a
        // connect limit of 10 s shrinks to 3 s, while one of 2 s stays.
        left = std::max(left, std::chrono::milliseconds(0));
        options.connect = std::min(options.connect, left);
        options.handshake = std::min(options.handshake, left);
    }
    auto stream = co_await connect_with_timeout(account.imap_host, account.imap_port, account.imap_security, options);
    if (!stream) co_return unreachable(stream.error().message);
    auto session = std::make_unique<ImapSession>(std::move(*stream),
                                                 imap::Timing{options.answer, options.command, options.bytes_per_second});
    // Set before the first command, so that STARTTLS and the sign-in are bound by it too.
    session->set_ceiling(options.deadline);

    // Any response is the greeting, a BYE as well: the sign-in then fails.
    auto greeting = co_await session->read_response(options.handshake);
    if (!greeting) {
        if (greeting.error().kind == imap::Failure::Kind::closed) co_return unreachable("keine Begruessung");
        co_return unreachable(cut_layer_text(greeting.error().text));
    }

    // The upgrade must be complete before sign_in sends a password or token. A refused STARTTLS
    // ends the opening instead of going on in plain text.
    if (account.imap_security == TransportSecurity::starttls) {
        auto started = co_await session->run("STARTTLS");
        if (!started) co_return unreachable(cut_layer_text(started.error().text));
        // Bytes the server sent after the completion are dropped with the session's buffer.
        auto tls = co_await tls_handshake(session->take_stream(), account.imap_host, options);
        if (!tls) co_return unreachable(tls.error().message);
        session->replace_stream(std::move(*tls));
    }

    auto signed_in = co_await sign_in(*session, account, token);
    if (!signed_in) co_return std::unexpected(signed_in.error());
    co_return session;
}

// The returned pointer is borrowed from the entry and dangles once the entry drops its session, so
// callers ask again instead of keeping it.
asio::awaitable<std::expected<ImapSession*, PrivateError>> ensure_imap_session(store::OfflineStore& store,
                                                                               PrivateAccountEntry& entry) {
    if (entry.session && entry.session->broken()) entry.session.reset();
    if (entry.session) co_return entry.session.get();
    NetOptions options = entry.net;
    StoreAccountWriter writer(store);
    // Runs only when a new session is needed; a reused one keeps the sign-in it has.
    auto token = co_await refresh_account_tokens(writer, entry.account);
    if (!token) co_return refused(token.error().text());
    auto session = co_await open_imap_session(entry.account, std::move(*token), options);
    // The entry stays without a session here, so the next call starts afresh.
    if (!session) co_return std::unexpected(session.error());
    entry.session = std::move(*session);
    if (!entry.session) fail_fast("Sitzung");
    co_return entry.session.get();
}

asio::awaitable<std::expected<std::uint32_t, MethodFailure>> select_private_folder(store::OfflineStore& store,
                                                                                  PrivateAccountEntry& entry,
                                                                                  std::string folder) {
    auto session = co_await ensure_imap_session(store, entry);
    if (!session) co_return std::unexpected(session.error());
    auto selected = co_await (*session)->select(folder);
    if (!selected) {
        const auto& f = selected.error();
        if (f.kind == imap::Failure::Kind::no || f.kind == imap::Failure::Kind::bad)
            co_return std::unexpected(MethodError{"serverFail", cut_layer_text(f.text)});
        if (f.kind == imap::Failure::Kind::validate)
            co_return std::unexpected(MethodError{"invalidArguments", cut_layer_text(f.text)});
        // The remaining kinds concern the connection rather than the folder, so they are reported
        // as an account error.
        co_return unreachable(cut_layer_text(f.text));
    }
    co_return selected->uidvalidity.value_or(0);
}

}  // namespace vn::bridge
