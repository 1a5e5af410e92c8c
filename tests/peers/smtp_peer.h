// aiosmtpd as the bridge's SMTP peer (tests/peers/smtp_server.py): implicit TLS on 465, STARTTLS on
// 587 and no TLS at all on kPlainPort (its STARTTLS is refused) of the test process's own loopback
// address, AUTH PLAIN for one user; it records sign-ins and messages (envelope and raw DATA) in a file
// the test reads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peers/test_ca.h"
#include "testkit.h"

namespace vn::test {

class ChildProcess;

struct SmtpRecord {
    std::vector<std::string> auth;  // mechanism, login, password
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string data;  // as received, after the server removed the dot-stuffing
};

class SmtpPeer {
public:
    static constexpr std::uint16_t kPlainPort = 2525;
    // `hold`: "" (never), "mail:N" (stop before answering the N-th MAIL FROM) or "data:N" (stop after
    // taking the N-th message, before answering it), until release().
    SmtpPeer(std::string user, std::string password, std::string hold = {});
    ~SmtpPeer();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    std::vector<SmtpRecord> records() const;
    // Waits until the peer holds; false when it did not within a minute.
    bool wait_held();
    void release();

private:
    TempDir dir_;
    std::string address_, error_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace vn::test
