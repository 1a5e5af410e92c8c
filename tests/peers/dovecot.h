// A private dovecot for the bridge's tests, started and stopped by the test: IMAP with TLS on 993 and
// STARTTLS on 143 of the test process's own loopback address, users with passwords from a passwd-file,
// a certificate from the trusted test CA. Runs as root as CI does (mail processes as nobody).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "peers/test_ca.h"
#include "testkit.h"

namespace vn::test {

class Dovecot {
public:
    // users: address and password pairs.
    explicit Dovecot(std::vector<std::pair<std::string, std::string>> users);
    ~Dovecot();
    Dovecot(const Dovecot&) = delete;
    Dovecot& operator=(const Dovecot&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // doveadm with this instance's configuration.
    ProcessResult doveadm(std::vector<std::string> args, const std::string& input = {}) const;
    // The mailbox's UIDVALIDITY as dovecot itself reports it (0 when unknown).
    unsigned long uidvalidity(const std::string& user, const std::string& mailbox) const;
    // The user's maildir folder of that mailbox (INBOX is the maildir's root).
    std::filesystem::path maildir(const std::string& user, const std::string& mailbox) const {
        auto root = dir_ / "mail" / user / "Maildir";
        return mailbox == "INBOX" ? root : root / ("." + mailbox);
    }

private:
    TempDir dir_;
    std::string address_;
    std::string error_;
    bool started_ = false;
};

}  // namespace vn::test
