/*
 * Turns the values of the add form into an account record, tries such a record against its IMAP
 * and SMTP servers, and throws away cached sessions whose account is gone. A record is filled in
 * layers: a usable form value wins, then the provider preset, then a default or a value derived
 * from fields already set, so the order of assignments matters. The check signs in over IMAP first
 * and goes on to SMTP only when that worked. Cached sessions sit in a locked map of the State;
 * they are moved out under the lock and released after it.
 */
#include "bridge/private_accounts.h"

#include <array>

#include "bridge/imap_session.h"
#include "bridge/smtp.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/white_space.h"
#include "state/state.h"
#include "store/ext_accounts.h"

namespace vn::bridge {

namespace {

// The port column also decides the encryption, because build_private_account derives it from the
// port: 465 means TLS from the first byte, 587 means STARTTLS. The array size has to match the
// rows; a row too few would leave an empty preset with port 0.
constexpr std::array<ProviderPreset, 7> kPresets{{
    {"gmx", "imap.gmx.net", "mail.gmx.net", 465},
    {"webde", "imap.web.de", "smtp.web.de", 587},
    {"google", "imap.gmail.com", "smtp.gmail.com", 465},
    {"icloud", "imap.mail.me.com", "smtp.mail.me.com", 587},
    {"strato", "imap.strato.de", "smtp.strato.de", 465},
    {"ionos", "imap.ionos.de", "smtp.ionos.de", 465},
    {"microsoft", "outlook.office365.com", "smtp.office365.com", 587},
}};

// A string member without white space at its ends; absent when empty, of another type or missing.
std::optional<std::string> text_argument(const json& arguments, std::string_view name) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    // Text of nothing but white space counts as absent too, so the fallbacks in
    // build_private_account apply: a name of two spaces ends up as the email address.
    std::string_view trimmed = trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// A port member: an integer from 1 to 65535; anything else (missing, a text, a fraction, negative,
// 0 or too large) counts as absent, so that a too large number is never cut to 16 bits.
std::optional<std::uint16_t> port_argument(const json& arguments, std::string_view name) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(name);
    if (it == arguments.end()) return std::nullopt;
    std::int64_t value = 0;
    // is_number_integer() is also true for unsigned numbers, so the unsigned case has to come
    // first. For example, 70000 leaves here, -1 takes the signed branch and fails the range check
    // below, and 993.0 is a floating-point number and counts as absent.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > 65535) return std::nullopt;
        value = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        value = it->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

const ProviderPreset* find_provider_preset(std::string_view kind) {
    // The pointer given back points into the constant table, so it stays valid for the whole run
    // and nobody has to free it.
    for (const auto& preset : kPresets)
        if (preset.kind == kind) return &preset;
    return nullptr;
}

std::expected<Account, std::string> build_private_account(const json& arguments, std::string id) {
    Account a;
    a.id = std::move(id);
    a.kind = text_argument(arguments, "kind").value_or("other");
    auto email = text_argument(arguments, "email");
    // The email is checked before the hosts, so a form that lacks both is told "email". Only the
    // presence of an "@" is asked for.
    if (!email || email->find('@') == std::string::npos) return std::unexpected("email");
    a.email = std::move(*email);
    // Without a kind the account is "other", which has no preset; the form must then name the IMAP
    // host itself.
    const ProviderPreset* preset = find_provider_preset(a.kind);

    if (auto host = text_argument(arguments, "imapHost")) a.imap_host = std::move(*host);
    else if (preset) a.imap_host = preset->imap_host;
    else return std::unexpected("imapHost");

    // The preset's SMTP host is used even when the form named its own IMAP host. Deriving one from
    // the IMAP host is left for kinds without a preset.
    if (auto host = text_argument(arguments, "smtpHost")) {
        a.smtp_host = std::move(*host);
    } else if (preset) {
        a.smtp_host = preset->smtp_host;
    } else {
        a.smtp_host = a.imap_host;
        // The 5 is the length of "imap.". So "imap.example.org" becomes "smtp.example.org", while
        // "mail.example.org" has no such text and serves as SMTP host unchanged.
        if (auto at = a.smtp_host.find("imap."); at != std::string::npos) a.smtp_host.replace(at, 5, "smtp.");
    }

    a.imap_port = port_argument(arguments, "imapPort").value_or(993);
    a.smtp_port = port_argument(arguments, "smtpPort").value_or(preset ? preset->smtp_port : 587);
    // Name and login fall back to the address, so a.email has to be set before these lines.
    a.name = text_argument(arguments, "name").value_or(a.email);
    a.login = text_argument(arguments, "login").value_or(a.email);
    // The password is taken as typed, without trimming, since spaces may belong to it. The
    // arguments are an object by now, because an email was found in them.
    if (auto it = arguments.find("password"); it != arguments.end() && it->is_string())
        a.password = it->get<std::string>();
    // The port alone picks the encryption: 993 for IMAP and 465 for SMTP start with TLS, every
    // other port uses STARTTLS.
    a.imap_security = a.imap_port == 993 ? TransportSecurity::tls : TransportSecurity::starttls;
    a.smtp_security = a.smtp_port == 465 ? TransportSecurity::tls : TransportSecurity::starttls;
    return a;
}

// Account and token are taken by value because the coroutine suspends; references could outlive
// the caller's objects. The result is ok only when both servers accepted the sign-in.
asio::awaitable<AccountCheck> test_private_account(Account account, std::optional<std::string> token,
                                                   NetOptions options) {
    // The answer names only the outcome; its cause (a certificate that is not trusted, a closed port, a
    // refused sign-in) goes to the log.
    auto session = co_await open_imap_session(account, token, options);
    if (!session) {
        // Only the login kind blames the credentials. Every other failure is reported as
        // unreachable, with its text in the log.
        bool refused = session.error().kind == PrivateError::Kind::login;
        log_line("private account " + account.email + ": IMAP server " + account.imap_host + ":" +
                 std::to_string(account.imap_port) + (refused ? " refused the sign-in: " : " not reached: ") + session.error().text);
        co_return refused ? AccountCheck::login : AccountCheck::unreachable;
    }
    (void)co_await (*session)->logout();
    // The IMAP session is given up before SMTP begins. The result of LOGOUT is ignored, as the
    // sign-in has already answered what was asked.
    session->reset();

    // The same secret field carries either the token or the password; the oauth flag tells which.
    // The user is the login, which may differ from the email address.
    SmtpCredentials credentials;
    credentials.oauth = token.has_value();
    credentials.user = account.login;
    credentials.secret = token ? *token : account.password;
    auto sent = co_await smtp_send(account.smtp_host, account.smtp_port, account.smtp_security, std::move(credentials),
                                   {}, {}, {}, options);
    if (!sent) {
        // Only a refused AUTH is a wrong sign-in; a server that will not start TLS or serve the session
        // counts as one that cannot be reached safely.
        const std::string& text = sent.error().message;
        bool refused = smtp_sign_in_refused(sent.error());
        log_line("private account " + account.email + ": SMTP server " + account.smtp_host + ":" +
                 std::to_string(account.smtp_port) + (refused ? " refused the sign-in: " : " not reached: ") + text);
        co_return refused ? AccountCheck::login : AccountCheck::unreachable;
    }
    co_return AccountCheck::ok;
}

// The qualification is needed: an unqualified call would name this function itself. The parameter
// called store does not get in the way, since a name before "::" is not looked up among variables.
std::vector<Account> load_ext_accounts(store::OfflineStore& store) { return store::load_ext_accounts(store); }

json list_private_accounts(store::OfflineStore& store) {
    // Starts as an array so that an owner without accounts gets [] and not null.
    json list = json::array();
    for (const auto& a : store::load_ext_accounts(store))
        list.push_back({{"id", a.id}, {"email", a.email}, {"name", a.name}, {"kind", a.kind}});
    return list;
}

// Reads the store on the calling thread, whereas prune_private_sessions moves the same read to the
// blocking pool.
std::optional<Account> find_private_account(store::OfflineStore& store, std::string_view id) {
    for (auto& a : store::load_ext_accounts(store))
        if (a.id == id) return std::move(a);
    return std::nullopt;
}

void drop_sessions_except(State& state, const std::set<std::string>& live) {
    // Declared outside the block so that it is destroyed after the lock. A session that a running
    // request still shares lives on until that request lets go of it.
    std::vector<std::shared_ptr<PrivateSession>> dropped;
    {
        auto sessions = state.private_sessions.lock();
        for (auto it = sessions->begin(); it != sessions->end();) {
            if (live.contains(it->first)) {
                ++it;
            } else {
                dropped.push_back(std::move(it->second));
                // erase() gives the next valid iterator; advancing the erased one would be
                // undefined. The session was moved out just before, so erasing the row ends
                // nothing under the lock.
                it = sessions->erase(it);
            }
        }
    }
}

void drop_session(State& state, const std::string& id) {
    std::shared_ptr<PrivateSession> dropped;
    {
        auto sessions = state.private_sessions.lock();
        auto it = sessions->find(id);
        if (it == sessions->end()) return;
        // Taken out of the map first, because erasing the row with the pointer still in it could
        // run the session's destructor under the lock.
        dropped = std::move(it->second);
        sessions->erase(it);
    }
}

// The shared pointer is taken by value, so the State outlives the wait for the blocking pool.
asio::awaitable<void> prune_private_sessions(std::shared_ptr<State> state) {
    auto load = [&state] { return store::load_ext_accounts(*state->store); };
    auto accounts = co_await run_blocking_here(load);
    // With "a" and "b" cached and only "a" still stored, live is {"a"} and the session of "b" is
    // dropped.
    std::set<std::string> live;
    for (const auto& account : accounts) live.insert(account.id);
    drop_sessions_except(*state, live);
}

}  // namespace vn::bridge
