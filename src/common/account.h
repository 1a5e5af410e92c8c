// A private IMAP/SMTP account record with its OAuth tokens, in the stored JSON form that the offline
// store seals and the private account bridge reads. Shared vocabulary: the store writes and reads the
// rows, the bridge uses the records, and the store may not include the bridge.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/json.h"

namespace vn {

enum class TransportSecurity { tls, starttls };

struct Tokens {
    std::string access;
    std::string refresh;
    std::int64_t expires = 0;  // Unix seconds from which the access token counts as expired

    bool operator==(const Tokens&) const = default;
};

struct Account {
    std::string id;  // "ext:" and a decimal number
    std::string kind;
    std::string email;
    std::string name;
    std::string login;
    std::string password;  // empty for accounts signed in with OAuth
    std::optional<Tokens> oauth;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    TransportSecurity imap_security = TransportSecurity::tls;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    TransportSecurity smtp_security = TransportSecurity::tls;

    bool operator==(const Account&) const = default;
};

const char* transport_security_text(TransportSecurity security);
std::optional<TransportSecurity> parse_transport_security(std::string_view text);

// The stored form: one compact object with the members in field order, "oauth" null or
// {"access","refresh","expires"}.
std::string account_json(const Account& account);

// Reads a stored record: the object in any member order (unknown members ignored, a repeated member
// refused, "emailAddress" in place of "email", "password" optional, "oauth" optional or null), or the 13
// values as an array in field order. None for anything else.
std::optional<Account> parse_account(ByteView data);
std::optional<Account> parse_account(std::string_view text);

}  // namespace vn
