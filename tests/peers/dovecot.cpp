/*
 * Runs a dovecot daemon out of a temporary folder for as long as the object lives. The constructor
 * writes the password file, the certificate and the configuration there and starts the daemon; a
 * failed step is noted in error_. started_ is set only after a successful start and decides
 * whether the destructor has anything to stop. The admin commands name the same configuration
 * file, which is how they reach this instance.
 */
#include "peers/dovecot.h"

#include <unistd.h>

#include <fmt/format.h>

namespace vn::test {

namespace {

// A fmt template: single braces are filled by name in the constructor, doubled ones come out as
// dovecot's own braces. The "<" before a path makes dovecot read the setting's value from that
// file.
constexpr const char* kConfig = R"(protocols = imap
listen = {address}
base_dir = {dir}/run
state_dir = {dir}/run
log_path = {dir}/log/dovecot.log
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
disable_plaintext_auth = no
auth_mechanisms = plain login
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {dir}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={dir}/mail/%u
}}
mail_location = maildir:~/Maildir
first_valid_uid = 0
mail_privileged_group =
default_internal_user = dovecot
default_login_user = dovenull
service imap-login {{
  chroot =
  inet_listener imap {{
    port = 143
  }}
  inet_listener imaps {{
    port = 993
    ssl = yes
  }}
}}
service anvil {{
  chroot =
}}
namespace inbox {{
  inbox = yes
  mailbox Sent {{
    special_use = \Sent
    auto = subscribe
  }}
  mailbox Drafts {{
    special_use = \Drafts
    auto = subscribe
  }}
}}
)";

}  // namespace

Dovecot::Dovecot(std::vector<std::pair<std::string, std::string>> users) : address_(own_loopback_address()) {
    auto dir = dir_.path().string();
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "log");
    std::filesystem::create_directories(dir_ / "mail");
    // The mail processes run as nobody and must reach their folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    // The owner must match the uid and gid that the userdb block gives to the mail processes, or
    // they could not create maildirs here.
    if (::chown((dir_ / "mail").c_str(), 65534, 65534) != 0) error_ = "chown of the mail folder failed";
    auto cert = TestCa::trusted().issue(dir_.path(), "IP:" + address_);
    if (!cert.ok()) error_ = "openssl could not issue the server certificate";
    std::string passwd;
    for (const auto& [user, password] : users) passwd += user + ":{PLAIN}" + password + "\n";
    write_file(dir_ / "passwd", passwd);
    write_file(dir_ / "dovecot.conf", fmt::format(kConfig, fmt::arg("address", address_), fmt::arg("dir", dir),
                                                  fmt::arg("cert", cert.cert.string()), fmt::arg("key", cert.key.string())));
    // Leaving here keeps started_ false, so the destructor runs no stop command.
    if (!error_.empty()) return;
    // dovecot listens before it returns (it goes to the background itself, with its output detached so
    // that the test's pipe ends).
    auto r = run_process({"sh", "-c", "exec dovecot -c \"$0\" </dev/null >/dev/null 2>&1", (dir_ / "dovecot.conf").string()});
    // The daemon's output was discarded, so the log file is where the reason can be read.
    if (r.exit_code != 0) error_ = "dovecot did not start: " + read_file(dir_ / "log" / "dovecot.log");
    else started_ = true;
}

Dovecot::~Dovecot() {
    if (started_) run_process({"sh", "-c", "exec doveadm -c \"$0\" stop </dev/null >/dev/null 2>&1", (dir_ / "dovecot.conf").string()});
}

ProcessResult Dovecot::doveadm(std::vector<std::string> args, const std::string& input) const {
    std::vector<std::string> argv{"doveadm", "-c", (dir_ / "dovecot.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, input);
}

unsigned long Dovecot::uidvalidity(const std::string& user, const std::string& mailbox) const {
    auto r = doveadm({"-f", "flow", "mailbox", "status", "-u", user, "uidvalidity", mailbox});
    // The flow format prints key=value, and 12 is the length of "uidvalidity=": from
    // "uidvalidity=1234" stoul gets "1234".
    auto pos = r.out.find("uidvalidity=");
    if (r.exit_code != 0 || pos == std::string::npos) return 0;
    return std::stoul(r.out.substr(pos + 12));
}

}  // namespace vn::test
