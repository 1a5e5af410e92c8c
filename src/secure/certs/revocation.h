// Certificate revocation lists: the signer's http and https distribution points, their download (DER or
// PEM, at most 20 MiB, 8 s per list), a process-wide cache of the last attempt per URL, and the check of
// the signer against the lists at hand.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/header_pairs.h"
#include "common/named_lock.h"
#include "platform/clock.h"
#include "platform/steady_clock.h"
#include "secure/certs/cert_records.h"

namespace vn::gate {
class HttpClient;
struct HttpClientSettings;
}

namespace vn::secure {

enum class RevocationVerdict : std::uint8_t { Good, Revoked, Unknown };

inline constexpr std::size_t kMaxCrlBytes = 20971520;

// The http:// and https:// full names of the cRLDistributionPoints extension, in order, each once.
std::vector<std::string> crl_urls_of_certificate(ByteView der);

// A downloaded body as CRL bytes: taken whole when it starts with 0x30, else the Base64 between the PEM
// markers of UTF-8 text.
std::optional<Bytes> crl_from_body(ByteView body);

// The client for the lists: no cookies or credentials, http and https only, redirects only to those,
// bodies above 20 MiB refused while they arrive.
gate::HttpClientSettings crl_client_settings();
std::shared_ptr<gate::HttpClient> crl_http_client();
// Whether an answer's head announces an uncoded body above the limit (its Content-Length).
bool announced_too_large(const HeaderPairs& headers);
// One GET; none for a failed request, a status outside 2xx, an oversize body or one that is no CRL.
std::optional<Bytes> download_crl(gate::HttpClient& client, const std::string& url,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(8));

class CrlCache {
public:
    using Fetch = std::function<std::optional<Bytes>(const std::string& url)>;
    struct Options {
        std::function<std::chrono::steady_clock::time_point()> now = [] { return platform::system_steady_clock()->now(); };
        // Starts the download task; it runs on past the wait.
        std::function<void(std::function<void()>)> spawn;
        std::chrono::milliseconds wait{2000};
    };
    explicit CrlCache(Options options);

    // refresh_signer_crls: the certificate's CRL URLs; downloads those missing or stale and not already
    // in hand, waiting for them at most the wait. Blocks the calling thread: call it off the scheduler.
    std::vector<std::string> refresh(ByteView cert, Fetch fetch);
    // The cached lists of these URLs that have one, in URL order.
    std::vector<Bytes> cached_for(const std::vector<std::string>& urls);
    // Downloads each URL in order and records the outcome.
    void fetch_task(const std::vector<std::string>& urls, const Fetch& fetch);

private:
    struct Entry {
        std::chrono::steady_clock::time_point attempted;
        std::optional<Bytes> crl;
    };
    Options options_;
    NamedMutex<std::map<std::string, Entry>> cache_{"Sperrlisten"};
    NamedMutex<std::set<std::string>> pending_{"Sperrlisten"};
};

CrlCache& process_crl_cache();
std::vector<std::string> refresh_signer_crls(ByteView cert, std::shared_ptr<gate::HttpClient> client);
std::vector<Bytes> cached_crls_for(const std::vector<std::string>& urls);

// Good when the path verifies with the lists (also when none of them is the issuer's), Revoked when the
// end entity is listed, Unknown when no list parses or the path fails otherwise.
RevocationVerdict check_signer_revoked(ByteView cert, const std::vector<Bytes>& message_certs,
                                       const std::vector<OwnCert>& own, const std::vector<Bytes>& crls,
                                       std::int64_t time);

}  // namespace vn::secure
