// Whether a signer's certificate can be trusted: the system's chain engine (OpenSSL against the system
// roots, with a distrust list of the program's own), its verdicts cached for a minute, and the path
// verifier with its signature algorithm allow-list and the e-mail protection rule.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/bytes.h"
#include "common/named_lock.h"
#include "common/result.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "secure/certs/cert_records.h"

namespace vn::secure {

struct OsChainVerdict {
    enum class Kind : std::uint8_t { Trusted, Distrusted, Unknown };
    Kind kind = Kind::Unknown;
    std::vector<Bytes> chain;  // Trusted: end entity first, root last
    bool operator==(const OsChainVerdict&) const = default;
};

// Where the system engine finds its roots and the distrust list (SHA-256 fingerprints, one per line, hex
// in either case; "#" starts a comment).
struct SystemTrust {
    std::optional<std::string> ca_file;  // neither: OpenSSL's defaults
    std::optional<std::string> ca_dir;   // folders joined by ':'
    std::filesystem::path distrust_file;
};
// $XDG_CONFIG_HOME/com.varnelo.mail/distrusted-certs (or ~/.config/...); roots from the environment.
SystemTrust default_system_trust();

// One call of the system engine: the path to a system root valid at `time` for e-mail protection.
// Distrusted when the certificate, a given intermediate or a certificate of the built chain is listed.
OsChainVerdict system_chain_verdict(ByteView cert, const std::vector<Bytes>& intermediates, std::int64_t time,
                                    const SystemTrust& trust);

// The cache of engine verdicts and the wait for the engine, each on its own short-lived thread.
class OsChainChecker {
public:
    using Worker = std::function<OsChainVerdict(const Bytes& cert, const std::vector<Bytes>& intermediates,
                                                std::int64_t time)>;
    using Monotonic = std::function<std::chrono::steady_clock::time_point()>;
    // Waits for the answer at most the given time; true when it came.
    using Waiter = std::function<bool(std::future<OsChainVerdict>& answer, std::chrono::milliseconds limit)>;
    struct Options {
        Worker worker;
        Monotonic now = [] { return platform::system_steady_clock()->now(); };
        Waiter wait = [](std::future<OsChainVerdict>& f, std::chrono::milliseconds limit) {
            return f.wait_for(limit) == std::future_status::ready;
        };
        std::chrono::milliseconds long_wait{5000};
        std::chrono::milliseconds short_wait{300};
        // Starts the worker's thread; tests make it fail.
        std::function<void(std::function<void()>)> start_thread;
    };
    static constexpr std::size_t kCacheSize = 64;

    explicit OsChainChecker(Options options);
    OsChainVerdict check(ByteView cert, const std::vector<Bytes>& intermediates, std::int64_t time);
    std::size_t cached() { return cache_.lock()->size(); }

private:
    struct Entry {
        Bytes cert;
        std::vector<Bytes> intermediates;
        std::int64_t time = 0;
        std::chrono::steady_clock::time_point made;
        OsChainVerdict verdict;
    };
    Options options_;
    NamedMutex<std::deque<Entry>> cache_{"Windows"};
    NamedMutex<std::optional<std::chrono::steady_clock::time_point>> last_timeout_{"Windows"};
};

// The process's checker over the system engine with default_system_trust(); tests install their own.
OsChainChecker& process_chain_checker();
void set_process_chain_checker(std::shared_ptr<OsChainChecker> checker);
OsChainVerdict check_chain_with_os(ByteView cert, const std::vector<Bytes>& intermediates, std::int64_t time);

// Path verification at `time` from the certificate through the message's certificates to the anchors
// that the system engine's chain or the own identities' chains give. With `crls`, the end entity is
// checked against them (no list for its issuer passes, an expired list still counts). The error code is
// "revoked" for a revoked end entity, "untrusted" for anything else.
Status verify_cert_chain(ByteView cert, const std::vector<Bytes>& message_certs, const std::vector<OwnCert>& own,
                         std::int64_t time, const std::vector<X509_CRL*>* crls = nullptr);

// The path check alone, with explicit anchors and intermediates.
Status verify_path(ByteView cert, const std::vector<Bytes>& intermediates, const std::vector<Bytes>& anchors,
                   std::int64_t time, const std::vector<X509_CRL*>* crls = nullptr);

}  // namespace vn::secure
