// Signing and encrypting a message with a 1 MiB attachment to five recipients (SHA-256, AES-256-CBC,
// RSA 2048) with smime_protect, against the same work done by libcrypto's own CMS layer in process and by
// `openssl cms -sign | openssl cms -encrypt` over the same entity bytes. Each comparison alternates the
// two sides (ABBA) within one run and reports both medians.
#include <benchmark/benchmark.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "common/bytes.h"
#include "secure/composer/transfer_encoding.h"
#include "secure/protect/smime_protect.h"
#include "testkit.h"

namespace {

using vn::Bytes;
using vn::ByteView;

void need(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "smime protect bench: %s\n", what.c_str());
        std::abort();
    }
}

// The same identities and the same entity in the two forms the sides read: DER in memory for the
// in-process sides, files for the command line. Everything is made once in the constructor and
// only read afterwards.
struct Inputs {
    vn::test::TempDir dir;
    Bytes message, entity;
    vn::secure::OwnCert signer;
    std::vector<Bytes> recipients;          // DER
    std::vector<std::string> recipient_pem;  // files, for the command line
    std::string signer_pem, signer_key, entity_file;

    Inputs() {
        // Runs one openssl command to its end; if it fails, its output becomes the text need()
        // aborts with, so no later step works on a missing file.
        const auto run = [](std::vector<std::string> argv) {
            auto r = vn::test::run_process(argv);
            need(r.exit_code == 0, r.out);
        };
        // Makes a throwaway self-signed RSA 2048 certificate and returns its path without an
        // extension, from which the caller builds the names: for "r0" the files r0.key, r0.pem,
        // r0.der and r0.p8.
        const auto identity = [&](const std::string& name) {
            const std::string base = (dir / name).string();
            run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
                 base + ".pem", "-subj", "/CN=" + name, "-days", "30"});
            run({"openssl", "x509", "-in", base + ".pem", "-outform", "DER", "-out", base + ".der"});
            // Unencrypted PKCS#8 in DER, because cms_api() parses signer.key with
            // d2i_PKCS8_PRIV_KEY_INFO; the PEM key stays on disk for the command line.
            run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", base + ".key", "-outform", "DER", "-out", base + ".p8"});
            return base;
        };
        const std::string s = identity("signer");
        signer_pem = s + ".pem";
        signer_key = s + ".key";
        signer.cert = vn::to_bytes(vn::test::read_file(s + ".der"));
        signer.key = vn::to_bytes(vn::test::read_file(s + ".p8"));
        // Both lists grow in step from the same certificates, so each side encrypts for the same
        // five recipients, r0 to r4.
        for (int i = 0; i < 5; ++i) {
            const std::string r = identity("r" + std::to_string(i));
            recipient_pem.push_back(r + ".pem");
            recipients.push_back(vn::to_bytes(vn::test::read_file(r + ".der")));
        }
        // 1 << 20 is 1048576 bytes; in base64 that is 1398104 characters before line ends, so the
        // entity is about a third larger than the attachment.
        const Bytes attachment = vn::bench::bench_content(1 << 20);
        const std::string text =
            "From: signer@example.org\r\nTo: r0@example.org\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "Anbei die Datei.\r\n--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + vn::secure::mime_base64_lines(attachment) + "--b1--\r\n";
        message = vn::to_bytes(text);
        // ours() gets the whole message, while the other two sides start from this entity, which
        // is split off here and so outside their timing.
        entity = vn::secure::split_for_protection(message).entity;
        entity_file = (dir / "entity").string();
        // Written once during set-up, so the pipeline's samples include reading the entity but not
        // writing it.
        vn::test::write_file(entity_file, vn::to_string(entity));
    }
};

// Built on the first call and shared by both benchmarks. They call it before alternate_medians,
// which keeps the making of six RSA keys out of the samples.
const Inputs& inputs() {
    static const Inputs i;
    return i;
}

// Returns true or not at all: a failure ends the process through need() with the error's text,
// whereas the other two sides report theirs as false.
bool ours(const Inputs& in) {
    auto r = vn::secure::smime_protect(in.message, &in.signer, &in.recipients, 1751360703, std::nullopt);
    need(r.has_value(), r ? std::string() : r.error().text());
    benchmark::DoNotOptimize(r);
    return true;
}

// libcrypto's CMS layer doing the same: read the identities, sign detached (the same three signed
// attributes: no capabilities) while writing multipart/signed, as `openssl cms -sign` does, encrypt that
// for the five recipients and write it as base64 S/MIME.
bool cms_api(const Inputs& in) {
    // The d2i functions move the pointer they are given past what they read, so a local one is
    // handed over and set anew before each parse.
    const unsigned char* p = in.signer.cert.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(in.signer.cert.size()));
    p = in.signer.key.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(in.signer.key.size()));
    EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
    // EVP_PKCS82PKEY builds a key of its own, so the parsed structure can go at once; a null info
    // is fine here too.
    PKCS8_PRIV_KEY_INFO_free(info);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    for (const Bytes& r : in.recipients) {
        p = r.data();
        // From here the stack owns the certificate; sk_X509_pop_free below frees the stack and its
        // entries together.
        sk_X509_push(recipients, d2i_X509(nullptr, &p, static_cast<long>(r.size())));
    }
    // With CMS_STREAM, CMS_sign only prepares the structure; the digest and the signature are made
    // when SMIME_write_CMS reads the content. CMS_BINARY keeps libcrypto from translating the
    // entity's line ends.
    const int sign_flags = CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_STREAM;
    // Reads straight from the entity without copying it, so the entity must outlive this BIO; it
    // does, as Inputs is static.
    BIO* content = BIO_new_mem_buf(in.entity.data(), static_cast<int>(in.entity.size()));
    CMS_ContentInfo* signed_cms = CMS_sign(cert, key, nullptr, content, sign_flags);
    BIO* signed_entity = BIO_new(BIO_s_mem());
    bool ok = signed_cms && SMIME_write_CMS(signed_entity, signed_cms, content, sign_flags) == 1;
    // Without CMS_STREAM the encryption is finished inside this call, which reads signed_entity to
    // its end. What is left for the next write is the base64 and the headers.
    CMS_ContentInfo* enveloped = ok ? CMS_encrypt(recipients, signed_entity, EVP_aes_256_cbc(), CMS_BINARY) : nullptr;
    BIO* out = BIO_new(BIO_s_mem());
    // The base64 of the encrypted entity has to be longer than the entity itself, so an empty or
    // cut-off output does not count as a successful sample.
    ok = enveloped && SMIME_write_CMS(out, enveloped, nullptr, CMS_BINARY) == 1 &&
         BIO_ctrl_pending(out) > in.entity.size();
    // The free functions used here accept null, so this one path serves success and a failure at
    // any earlier step.
    BIO_free(out);
    CMS_ContentInfo_free(enveloped);
    BIO_free(signed_entity);
    BIO_free(content);
    CMS_ContentInfo_free(signed_cms);
    sk_X509_pop_free(recipients, X509_free);
    EVP_PKEY_free(key);
    X509_free(cert);
    if (!ok) ERR_print_errors_fp(stderr);
    return ok;
}

// Times the whole pipeline as a user would run it: the start of bash and of two openssl processes
// and the reading of the files are part of the sample, unlike in cms_api().
bool command_line(const Inputs& in) {
    std::string script = "openssl cms -sign -binary -md sha256 -nosmimecap -signer " + in.signer_pem + " -inkey " +
                         in.signer_key + " -in " + in.entity_file +
                         " | openssl cms -encrypt -binary -aes256 -out " + (in.dir / "out").string();
    for (const auto& r : in.recipient_pem) script += " " + r;
    return vn::test::run_process({"bash", "-c", script}).exit_code == 0;
}

// The first median belongs to smime_protect because both callers pass ours() first. A ratio below
// 1 means smime_protect was faster; 0 stands for a missing median of the other side.
void report(benchmark::State& state, std::pair<double, double> medians, const char* theirs) {
    state.counters["smime_protect_us"] = medians.first;
    state.counters[theirs] = medians.second;
    state.counters["ratio_ours_to_theirs"] = medians.second > 0 ? medians.first / medians.second : 0.0;
}

void SignEncrypt1MiBFiveRecipientsVsCmsApi(benchmark::State& state) {
    const Inputs& in = inputs();
    report(state, vn::bench::alternate_medians(state, [&] { return ours(in); }, [&] { return cms_api(in); }),
           "libcrypto_cms_us");
}

void SignEncrypt1MiBFiveRecipientsVsCommandLine(benchmark::State& state) {
    const Inputs& in = inputs();
    report(state, vn::bench::alternate_medians(state, [&] { return ours(in); }, [&] { return command_line(in); }),
           "openssl_pipe_us");
}

}  // namespace

// The unit changes only the benchmark's own time columns; the counters set by report() stay in
// microseconds.
BENCHMARK(SignEncrypt1MiBFiveRecipientsVsCmsApi)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(SignEncrypt1MiBFiveRecipientsVsCommandLine)->Unit(benchmark::kMillisecond)->MinTime(3.0);
