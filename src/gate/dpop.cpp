#include "gate/dpop.h"

#include <openssl/rand.h>

#include "common/encoding.h"
#include "common/fail_fast.h"
#include "common/json.h"
#include "common/url.h"

namespace vn::gate {

std::string dpop_htu(std::string_view target_url) {
    if (auto url = Url::parse(target_url)) {
        url->set_query(std::nullopt);
        url->set_fragment(std::nullopt);
        return url->href();
    }
    return std::string(target_url.substr(0, target_url.find_first_of("?#")));
}

std::uint64_t dpop_issue_time(std::int64_t local_unix_seconds, std::int64_t clock_offset) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(local_unix_seconds, clock_offset, &sum)) return clock_offset > 0 ? UINT64_MAX : 0;
    return sum < 1 ? 0 : std::uint64_t(sum);
}

namespace {

// A JSON string as the program's writer puts it out; plain ASCII is written here without building a
// JSON value, anything else goes through the writer.
void append_json_string(std::string& out, std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 || c == '"' || c == '\\') {
            out += dump_json(json(std::string(s)));
            return;
        }
    out += '"';
    out += s;
    out += '"';
}

std::string proof_with_htu(const DeviceKey& key, std::string_view method, std::string_view htu, std::uint64_t iat) {
    Bytes jti(16);
    if (RAND_bytes(jti.data(), int(jti.size())) != 1) fail_fast("Geraet: keine Zufallszahlen");
    // The claims compact and in byte order of their names, as the JSON writer would give them.
    std::string claims = R"({"htm":)";
    append_json_string(claims, method);
    claims += R"(,"htu":)";
    append_json_string(claims, htu);
    claims += R"(,"iat":)";
    claims += std::to_string(iat);
    claims += R"(,"jti":")";
    claims += base64url_encode(jti);
    claims += R"("})";
    std::string input = key.dpop_header() + "." + base64url_encode(claims);
    auto signature = key.sign_es256(as_bytes(input));
    // Signing with a valid key fails only when OpenSSL itself is broken.
    if (!signature) fail_fast("Geraet: " + signature.error().text());
    return input + "." + base64url_encode(*signature);
}

}  // namespace

std::string dpop_proof(const DeviceKey& key, std::string_view method, std::string_view target_url, std::uint64_t iat) {
    return proof_with_htu(key, method, dpop_htu(target_url), iat);
}

std::string dpop_proof_for_href(const DeviceKey& key, std::string_view method, std::string_view href, std::uint64_t iat) {
    return proof_with_htu(key, method, href.substr(0, href.find_first_of("?#")), iat);
}

}  // namespace vn::gate
