/*
 * Turns an account record into its stored JSON text and back. Both accepted forms, object and
 * array, are first brought into one array of 13 pointers in kFields order, which read_fields then
 * checks and copies into an Account. Reading is all or nothing: one value of the wrong type or
 * range makes the whole record none.
 */
#include "common/account.h"

#include <array>
#include <limits>

namespace vn {

const char* transport_security_text(TransportSecurity security) {
    return security == TransportSecurity::starttls ? "starttls" : "tls";
}

// Exact match, case included; these must stay the texts that transport_security_text writes, or
// stored records no longer load.
std::optional<TransportSecurity> parse_transport_security(std::string_view text) {
    if (text == "tls") return TransportSecurity::tls;
    if (text == "starttls") return TransportSecurity::starttls;
    return std::nullopt;
}

std::string account_json(const Account& a) {
    ordered_json o;
    o["id"] = a.id;
    o["kind"] = a.kind;
    o["email"] = a.email;
    o["name"] = a.name;
    o["login"] = a.login;
    o["password"] = a.password;
    // Accounts without tokens get an explicit null, which read_tokens turns back into none.
    if (a.oauth) {
        ordered_json t;
        t["access"] = a.oauth->access;
        t["refresh"] = a.oauth->refresh;
        t["expires"] = a.oauth->expires;
        o["oauth"] = std::move(t);
    } else {
        o["oauth"] = nullptr;
    }
    o["imap_host"] = a.imap_host;
    o["imap_port"] = a.imap_port;
    o["imap_security"] = transport_security_text(a.imap_security);
    o["smtp_host"] = a.smtp_host;
    o["smtp_port"] = a.smtp_port;
    o["smtp_security"] = transport_security_text(a.smtp_security);
    return dump_json(o);
}

namespace {

// The position is the index read_fields uses (5 is the password, 6 the tokens) and the order of
// the array form, so a change here needs the same change there.
constexpr std::array<const char*, 13> kFields = {"id",        "kind",      "email",         "name",
                                                 "login",     "password",  "oauth",         "imap_host",
                                                 "imap_port", "imap_security", "smtp_host", "smtp_port",
                                                 "smtp_security"};

bool read_text(const json* v, std::string& out) {
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

// Takes integers from 0 to 65535: 993 passes, while 65536, -1, 993.0 and the string "993" are
// refused.
bool read_port(const json* v, std::uint16_t& out) {
    if (!v || !v->is_number_integer()) return false;
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint16_t>::max()) return false;
        out = static_cast<std::uint16_t>(n);
        return true;
    }
    auto n = v->get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
}

bool read_security(const json* v, TransportSecurity& out) {
    std::string text;
    if (!read_text(v, text)) return false;
    auto s = parse_transport_security(text);
    if (!s) return false;
    out = *s;
    return true;
}

// True with no tokens for a missing or null value; an object lacking one of the three members is
// an error and fails the account.
bool read_tokens(const json* v, std::optional<Tokens>& out) {
    if (!v || v->is_null()) {
        out.reset();
        return true;
    }
    if (!v->is_object()) return false;
    Tokens t;
    auto member = [&](const char* key) -> const json* {
        auto it = v->find(key);
        return it == v->end() ? nullptr : &*it;
    };
    if (!read_text(member("access"), t.access) || !read_text(member("refresh"), t.refresh)) return false;
    const json* expires = member("expires");
    if (!expires || !expires->is_number_integer()) return false;
    if (expires->is_number_unsigned()) {
        auto n = expires->get<std::uint64_t>();
        // A larger value would turn negative in the cast and make the token look long expired.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        t.expires = static_cast<std::int64_t>(n);
    } else {
        t.expires = expires->get<std::int64_t>();
    }
    // Assigned last, so a failure halfway leaves `out` as it was.
    out = std::move(t);
    return true;
}

// The 13 values by field index, whichever form the record has; a missing value is null.
std::optional<Account> read_fields(const std::array<const json*, 13>& f) {
    Account a;
    // Static, so that the pointer to it stays valid. It stands in for a missing password only; an
    // explicit null is still refused by read_text.
    static const json kEmpty = "";
    const json* password = f[5] ? f[5] : &kEmpty;
    if (!read_text(f[0], a.id) || !read_text(f[1], a.kind) || !read_text(f[2], a.email) ||
        !read_text(f[3], a.name) || !read_text(f[4], a.login) || !read_text(password, a.password) ||
        !read_tokens(f[6], a.oauth) || !read_text(f[7], a.imap_host) || !read_port(f[8], a.imap_port) ||
        !read_security(f[9], a.imap_security) || !read_text(f[10], a.smtp_host) ||
        !read_port(f[11], a.smtp_port) || !read_security(f[12], a.smtp_security))
        return std::nullopt;
    return a;
}

}  // namespace

std::optional<Account> parse_account(std::string_view text) {
    auto parsed = parse_json_no_duplicates(text);
    if (!parsed) return std::nullopt;
    const json& doc = *parsed;
    // The pointers start as null, which marks a missing member. They point into `parsed`, which
    // outlives the read_fields call that copies the values.
    std::array<const json*, 13> fields{};
    if (doc.is_array()) {
        if (doc.size() != kFields.size()) return std::nullopt;
        for (size_t i = 0; i < kFields.size(); ++i) fields[i] = &doc[i];
        return read_fields(fields);
    }
    if (!doc.is_object()) return std::nullopt;
    for (size_t i = 0; i < kFields.size(); ++i) {
        auto it = doc.find(kFields[i]);
        if (it != doc.end()) fields[i] = &*it;
    }
    // The alias counts only when "email" is absent: an "email" of null is not replaced, and the
    // record is refused.
    if (!fields[2]) {
        auto alias = doc.find("emailAddress");
        if (alias != doc.end()) fields[2] = &*alias;
    }
    return read_fields(fields);
}

std::optional<Account> parse_account(ByteView data) { return parse_account(to_string(data)); }

}  // namespace vn
