// The CMS core over 1 MiB: a detached signature check and the decryption of AES-256-GCM and AES-256-CBC
// messages (made by openssl cms), against the digest, RSA and cipher calls it cannot avoid, made directly
// on libcrypto over the same bytes. The two sides alternate (ABBA) within one run; the counters give
// each side's median and the core's own share of its time.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/crypto/cms.h"
#include "core/crypto/der.h"
#include "core/crypto/x509.h"
#include "bench_kit.h"
#include "testkit.h"

namespace {

using vn::Bytes;
using vn::ByteView;
namespace crypto = vn::crypto;

std::filesystem::path data_dir() { return vn::test::source_dir() / "crypto" / "data"; }
Bytes read_bytes(const std::filesystem::path& p) { return vn::to_bytes(vn::test::read_file(p)); }

void need(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "cms bench: %s\n", what);
        std::abort();
    }
}

// The messages, made once by the openssl command line for the fixtures' anna (signer) and bert
// (recipient).
struct Messages {
    Bytes content;  // 1 MiB
    Bytes signature, gcm, cbc;
    Bytes anna_spki, bert_cert, bert_key;

    Messages() {
        content = vn::bench::bench_content(1 << 20);
        vn::test::TempDir dir;
        const auto pem = [&](const std::string& name, const char* kind) {
            const auto out = (dir / (name + "." + kind + ".pem")).string();
            auto r = vn::test::run_process({"openssl", kind, "-inform", "DER", "-in", (data_dir() / (name + (std::string(kind) == "x509" ? ".crt" : ".p8"))).string(), "-out", out});
            need(r.exit_code == 0, r.out.c_str());
            return out;
        };
        const auto anna_cert = pem("anna", "x509"), anna_key = pem("anna", "pkey"), bert = pem("bert", "x509");
        vn::test::write_file(dir / "content", vn::to_string(content));
        // Options first, a recipient certificate last.
        const auto cms = [&](std::vector<std::string> args, const std::string& name, const std::string& recipient = {}) {
            args.insert(args.begin(), {"openssl", "cms"});
            args.insert(args.end(), {"-binary", "-in", (dir / "content").string(), "-outform", "DER", "-out", (dir / name).string()});
            if (!recipient.empty()) args.push_back(recipient);
            auto r = vn::test::run_process(args);
            need(r.exit_code == 0, r.out.c_str());
            return read_bytes(dir / name);
        };
        signature = cms({"-sign", "-md", "sha256", "-signer", anna_cert, "-inkey", anna_key}, "sig");
        gcm = cms({"-encrypt", "-aes-256-gcm"}, "gcm", bert);
        cbc = cms({"-encrypt", "-aes256"}, "cbc", bert);
        anna_spki = *crypto::public_key_info_der(read_bytes(data_dir() / "anna.crt"));
        bert_cert = read_bytes(data_dir() / "bert.crt");
        bert_key = read_bytes(data_dir() / "bert.p8");
    }
};

const Messages& messages() {
    static const Messages m;
    return m;
}

// Steps into DER by a path of child indices (setup only: finds the bytes the baseline works on).
crypto::DerValue at(ByteView der, std::initializer_list<int> path) {
    auto value = crypto::read_der_whole(der, der[0]);
    need(value.has_value(), "der");
    for (int index : path) {
        auto reader = crypto::enter(*value);
        need(reader.has_value(), "enter");
        for (int i = 0; i <= index; ++i) {
            auto next = reader->read_any();
            need(next.has_value(), "child");
            value = next;
        }
    }
    return *value;
}

// What the baseline of the signature check is given: the signed attributes (as SET OF), the signature.
struct SignatureParts {
    Bytes attributes;
    Bytes signature;
};
SignatureParts signature_parts(const Bytes& der) {
    // ContentInfo [0] SignedData, signerInfos (index 4 with the certificates), first SignerInfo
    const auto signer = at(der, {1, 0, 4, 0});
    const auto attributes = at(signer.encoding, {3});
    const auto signature = at(signer.encoding, {5});
    return {crypto::der_tlv(0x31, attributes.content), Bytes(signature.content.begin(), signature.content.end())};
}

struct EnvelopeParts {
    Bytes encrypted_key, iv, ciphertext, tag;
};
EnvelopeParts envelope_parts(const Bytes& der, bool gcm) {
    // ContentInfo [0] (Auth)EnvelopedData: version, recipientInfos, (auth)EncryptedContentInfo, [mac]
    EnvelopeParts p;
    const auto ktri = at(der, {1, 0, 1, 0});
    const auto key = at(ktri.encoding, {3});
    p.encrypted_key.assign(key.content.begin(), key.content.end());
    const auto info = at(der, {1, 0, 2});
    const auto parameters = at(info.encoding, {1, 1});
    const auto iv = gcm ? at(parameters.encoding, {0}) : parameters;
    p.iv.assign(iv.content.begin(), iv.content.end());
    const auto content = at(info.encoding, {2});
    p.ciphertext.assign(content.content.begin(), content.content.end());
    if (gcm) {
        const auto mac = at(der, {1, 0, 3});
        p.tag.assign(mac.content.begin(), mac.content.end());
    }
    return p;
}

// The libcrypto calls the core makes for a signature: digest of the content and of the attributes,
// the key from the SubjectPublicKeyInfo, the RSA verification.
bool libcrypto_verify(const Messages& m, const SignatureParts& parts) {
    unsigned char digest[32], attributes_digest[32];
    unsigned int n = 0;
    if (EVP_Digest(m.content.data(), m.content.size(), digest, &n, EVP_sha256(), nullptr) != 1) return false;
    if (EVP_Digest(parts.attributes.data(), parts.attributes.size(), attributes_digest, &n, EVP_sha256(), nullptr) != 1)
        return false;
    const unsigned char* p = m.anna_spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(m.anna_spki.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_verify(ctx, parts.signature.data(), parts.signature.size(), attributes_digest, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The libcrypto calls for a decryption: the PKCS#8 key, the RSA key transport, the content cipher.
bool libcrypto_decrypt(const Messages& m, const EnvelopeParts& parts, bool gcm, Bytes& plain) {
    const unsigned char* p = m.bert_key.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(m.bert_key.size()));
    EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    unsigned char content_key[512];
    std::size_t key_size = sizeof content_key;
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, content_key, &key_size, parts.encrypted_key.data(), parts.encrypted_key.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    plain.resize(parts.ciphertext.size() + 32);
    int written = 0, last = 0;
    ok = ok && EVP_DecryptInit_ex(c, gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc(), nullptr, nullptr, nullptr) == 1;
    if (ok && gcm) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(parts.iv.size()), nullptr) == 1;
    ok = ok && EVP_DecryptInit_ex(c, nullptr, nullptr, content_key, parts.iv.data()) == 1 &&
         EVP_DecryptUpdate(c, plain.data(), &written, parts.ciphertext.data(), static_cast<int>(parts.ciphertext.size())) == 1;
    if (ok && gcm)
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(parts.tag.data())) == 1;
    ok = ok && EVP_DecryptFinal_ex(c, plain.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(content_key, sizeof content_key);
    plain.resize(static_cast<std::size_t>(written + last));
    return ok;
}

// Both medians and the share of our time that is not the libcrypto work.
void alternate(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
    const auto [ours_us, theirs_us] = vn::bench::alternate_medians(state, ours, theirs);
    state.counters["core_us"] = ours_us;
    state.counters["libcrypto_us"] = theirs_us;
    state.counters["core_share_pct"] = ours_us > 0 ? 100.0 * (ours_us - theirs_us) / ours_us : 0.0;
}

void VerifyDetached1MiB(benchmark::State& state) {
    const Messages& m = messages();
    const SignatureParts parts = signature_parts(m.signature);
    alternate(
        state, [&] { return crypto::verify_signed_data(m.signature, m.content).has_value(); },
        [&] { return libcrypto_verify(m, parts); });
}

void Decrypt1MiB(benchmark::State& state, bool gcm) {
    const Messages& m = messages();
    const Bytes& message = gcm ? m.gcm : m.cbc;
    const EnvelopeParts parts = envelope_parts(message, gcm);
    Bytes plain;
    alternate(
        state,
        [&] {
            auto r = crypto::decrypt_enveloped_data(message, m.bert_cert, m.bert_key);
            return r && *r == m.content;
        },
        [&] { return libcrypto_decrypt(m, parts, gcm, plain) && plain == m.content; });
}

void DecryptAes256Gcm1MiB(benchmark::State& state) { Decrypt1MiB(state, true); }
void DecryptAes256Cbc1MiB(benchmark::State& state) { Decrypt1MiB(state, false); }

}  // namespace

BENCHMARK(VerifyDetached1MiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(DecryptAes256Gcm1MiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(DecryptAes256Cbc1MiB)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
