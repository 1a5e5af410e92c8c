#include "secure/certs/own_identities.h"

#include "common/ascii.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/pgp_key.h"

namespace vn::secure {

std::optional<OwnCert> find_own_cert_for_sender(std::vector<OwnCert> certs, std::string_view address, std::int64_t now) {
    std::optional<std::size_t> best;
    std::int64_t best_valid_to = 0;
    for (std::size_t i = 0; i < certs.size(); ++i) {
        if (certs[i].retired) continue;
        auto s = cert_summary(certs[i].cert);
        if (!s || s->valid_to <= now || !s->email || !ascii_iequals(*s->email, address)) continue;
        if (!best || s->valid_to >= best_valid_to) {
            best = i;
            best_valid_to = s->valid_to;
        }
    }
    if (!best) return std::nullopt;
    return std::move(certs[*best]);
}

bool has_own_pgp_key_for(const std::vector<StoredKey>& keys, std::string_view address) {
    for (const auto& k : keys) {
        if (!k.secret) continue;
        auto info = read_pgp_key(k.armored, k.password);
        if (info && info->email && ascii_iequals(*info->email, address)) return true;
    }
    return false;
}

}  // namespace vn::secure
