/*
 * Runs a Python mail server as a child process and follows it over two channels: single lines on
 * its standard input and output for start and hold, and a file of JSON lines for what it received.
 * The constructor returns only after the "ready" line or a failure, and a failure just sets the
 * error text, so a test checks ok() before it connects.
 */
#include "peers/smtp_peer.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "platform/child_process.h"

namespace vn::test {

SmtpPeer::SmtpPeer(std::string user, std::string password, std::string hold) : address_(own_loopback_address()) {
    auto cert = TestCa::trusted().issue(dir_.path(), "IP:" + address_);
    if (!cert.ok()) {
        error_ = "openssl could not issue the server certificate";
        return;
    }
    // Created empty up front, so records() gives an empty list before the first sign-in.
    write_file(dir_ / "records.jsonl", "");
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", (source_dir() / "peers" / "smtp_server.py").string(), "--host", address_, "--cert",
        cert.cert.string(), "--key", cert.key.string(), "--user", user, "--password", password, "--record",
        (dir_ / "records.jsonl").string(), "--hold", hold});
    auto line = child_->read_line();
    if (!line || *line != "ready") error_ = "aiosmtpd did not start";
}

// Consumes one output line; any other line, or the end of output, also gives false.
bool SmtpPeer::wait_held() {
    auto line = child_ ? child_->read_line() : std::nullopt;
    return line && *line == "held";
}

void SmtpPeer::release() {
    if (child_) child_->write_line("release");
}

SmtpPeer::~SmtpPeer() {
    if (child_) {
        // wait() has no time limit, so the child must see the end of its input first.
        child_->close_input();
        child_->wait();
    }
}

std::vector<SmtpRecord> SmtpPeer::records() const {
    std::vector<SmtpRecord> out;
    std::istringstream in(read_file(dir_ / "records.jsonl"));
    for (std::string line; std::getline(in, line);) {
        // With exceptions off, a line that is not whole JSON is skipped instead of ending the
        // test.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        SmtpRecord r;
        if (j.contains("auth")) r.auth = j["auth"].get<std::vector<std::string>>();
        if (j.contains("mail_from")) {
            r.mail_from = j["mail_from"].get<std::string>();
            r.rcpt_tos = j["rcpt_tos"].get<std::vector<std::string>>();
            auto data = base64_decode(j["data"].get<std::string>());
            if (data) r.data.assign(reinterpret_cast<const char*>(data->data()), data->size());
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace vn::test
