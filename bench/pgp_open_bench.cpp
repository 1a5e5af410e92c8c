// Opening a PGP/MIME encrypted message of about 1.5 MB (a text and a 1.1 MiB attachment, compressed,
// encrypted to an RSA 2048 key made by gpg) with open_secure_message, against the same work done by the
// libraries directly: GMime parses the outer message and decodes its encrypted part, RNP loads the
// secret key, unlocks it and decrypts, GMime parses the decrypted message and decodes its text. A second
// comparison against RNP's decryption alone shows what the MIME work adds. Each comparison alternates the
// two sides (ABBA) within one run and reports both medians.
#include <benchmark/benchmark.h>

#include <gmime/gmime.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_kit.h"
#include "common/bytes.h"
#include "secure/certs/cert_records.h"
#include "secure/composer/transfer_encoding.h"
#include "secure/open/secure_open.h"
#include "testkit.h"

namespace {

using vn::Bytes;

// Ends the process on failure, so a broken set-up or a message that did not open can never be
// reported as a timing.
void need(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "pgp open bench: %s\n", what.c_str());
        std::abort();
    }
}

// The order of the steps matters: the key must exist before it can be exported or encrypted to,
// and the inner message must be encrypted before the outer one can wrap it. The key ring lives in
// `dir` and goes with it.
struct Inputs {
    vn::test::TempDir dir;
    Bytes message;
    std::string armored_message;  // the encrypted part's body, for RNP alone
    std::vector<vn::secure::StoredKey> keys;

    Inputs() {
        const std::string home = (dir / "gnupg").string();
        // Returns what the command printed, which is how the exported secret key is collected
        // below; a nonzero exit code aborts with that same output as the message.
        const auto gpg = [&](std::vector<std::string> args) {
            std::vector<std::string> argv = {"gpg", "--homedir", home, "--batch", "--quiet", "--pinentry-mode", "loopback"};
            argv.insert(argv.end(), args.begin(), args.end());
            auto r = vn::test::run_process(argv);
            need(r.exit_code == 0, r.out);
            return r.out;
        };
        std::filesystem::create_directories(home);
        // gpg warns about a home folder that others can access, so the mode is replaced with
        // owner-only, not added to.
        std::filesystem::permissions(home, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        // The agent reads this file when it starts, so it must be there before the first gpg call.
        // The fixed count takes the place of one the agent would calibrate to the machine.
        vn::test::write_file(dir / "gnupg" / "gpg-agent.conf", "s2k-count 65536\n");
        gpg({"--passphrase", "pw", "--quick-gen-key", "Bench <bench@example.org>", "rsa2048", "sign,encrypt", "never"});
        vn::secure::StoredKey key;
        key.armored = gpg({"--passphrase", "pw", "--armor", "--export-secret-keys", "bench@example.org"});
        key.password = "pw";
        key.secret = true;
        keys.push_back(key);

        // 1100 << 10 is 1,126,400 bytes; base64 turns each 3 bytes into 4 characters, giving
        // 1,501,868 before line breaks, hence the 1.5 MB of the message.
        const Bytes attachment = vn::bench::bench_content(std::size_t(1100) << 10);
        // The closing boundary is appended straight to the base64 text, so this relies on
        // mime_base64_lines ending its output with a line break.
        const std::string inner =
            "Content-Type: multipart/mixed; boundary=\"in\"\r\n\r\n--in\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "Anbei die Datei.\r\n--in\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
            "Content-Disposition: attachment; filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
            vn::secure::mime_base64_lines(attachment) + "--in--\r\n";
        vn::test::write_file(dir / "inner.txt", inner);
        gpg({"--trust-model", "always", "-r", "bench@example.org", "--armor", "-o", (dir / "inner.asc").string(),
             "--encrypt", (dir / "inner.txt").string()});
        armored_message = vn::test::read_file(dir / "inner.asc");
        // The second part carries the armored text unencoded; libraries() fetches it by its index,
        // 1, so the order of the two parts must stay.
        const std::string outer =
            "From: bench@example.org\r\nSubject: bench\r\nMIME-Version: 1.0\r\nContent-Type: multipart/encrypted; "
            "protocol=\"application/pgp-encrypted\"; boundary=\"e1\"\r\n\r\n--e1\r\nContent-Type: "
            "application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--e1\r\nContent-Type: application/octet-stream\r\n\r\n" +
            armored_message + "\r\n--e1--\r\n";
        message = vn::to_bytes(outer);
        (void)vn::test::run_process({"gpgconf", "--homedir", home, "--kill", "gpg-agent"});
    }
};

// Built on the first call and shared by both benchmarks, so gpg runs once per process.
const Inputs& inputs() {
    static const Inputs i;
    return i;
}

bool ours(const Inputs& in) {
    auto st = vn::secure::open_secure_message(in.message, {}, in.keys, {});
    need(st.has_value() && st->encrypted, st ? std::string("not decrypted") : st.error().text());
    benchmark::DoNotOptimize(st->content.data());
    return true;
}

// RNP asks for the password through this callback, with `ctx` pointing at the stored string. The
// copy includes the terminating zero, so "pw" needs 3 bytes; a smaller buffer is refused, not
// filled with a cut password.
bool give_password(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char* buf, size_t size) {
    const std::string& pw = *static_cast<const std::string*>(ctx);
    if (pw.size() + 1 > size) return false;
    std::memcpy(buf, pw.c_str(), pw.size() + 1);
    return true;
}

// RNP with the same steps as the program: a key store of the stored secret key, its password given when
// asked, the armored message decrypted into memory.
bool rnp_decrypt(const Inputs& in, const char* armored, std::size_t size, Bytes& plain) {
    // All handles start as null because the chain below can stop at any step, and the destroy
    // calls at the end run regardless.
    rnp_ffi_t ffi = nullptr;
    rnp_input_t key_in = nullptr, in_msg = nullptr;
    rnp_output_t out = nullptr;
    rnp_op_verify_t op = nullptr;
    const std::string& key = in.keys[0].armored;
    // Each step runs only if the one before succeeded. The key and the password provider must be
    // in place before the execute call, which does the decryption. The `false` arguments tell RNP
    // not to copy the input, so both buffers have to outlive the operation.
    bool ok = rnp_ffi_create(&ffi, "GPG", "GPG") == RNP_SUCCESS &&
              rnp_input_from_memory(&key_in, reinterpret_cast<const uint8_t*>(key.data()), key.size(), false) ==
                  RNP_SUCCESS &&
              rnp_load_keys(ffi, "GPG", key_in, RNP_LOAD_SAVE_SECRET_KEYS) == RNP_SUCCESS &&
              rnp_ffi_set_pass_provider(ffi, give_password, const_cast<std::string*>(&in.keys[0].password)) ==
                  RNP_SUCCESS &&
              rnp_input_from_memory(&in_msg, reinterpret_cast<const uint8_t*>(armored), size, false) == RNP_SUCCESS &&
              rnp_output_to_memory(&out, 0) == RNP_SUCCESS && rnp_op_verify_create(&op, ffi, in_msg, out) == RNP_SUCCESS &&
              rnp_op_verify_execute(op) == RNP_SUCCESS;
    uint8_t* buf = nullptr;
    size_t len = 0;
    // Without a copy, `buf` still belongs to `out`, so the bytes are taken over before the output
    // is destroyed. An empty result counts as failure.
    if (ok) ok = rnp_output_memory_get_buf(out, &buf, &len, false) == RNP_SUCCESS && len > 0;
    if (ok) plain.assign(buf, buf + len);
    // The operation refers to the input, the output and the ffi object, so it goes first and the
    // ffi object last.
    rnp_op_verify_destroy(op);
    rnp_output_destroy(out);
    rnp_input_destroy(in_msg);
    rnp_input_destroy(key_in);
    rnp_ffi_destroy(ffi);
    return ok;
}

// The caller owns the returned message and must unref it; null means that parsing failed. The
// unrefs drop only this function's own references to parser and stream.
GMimeMessage* gmime_parse(const std::uint8_t* data, std::size_t size) {
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data), size);
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

// The decoded content of a leaf part.
Bytes decoded(GMimeObject* object) {
    // Stays empty when the object is no leaf part or has no content, which callers treat as
    // failure.
    Bytes out;
    if (!GMIME_IS_PART(object)) return out;
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (!content) return out;
    GMimeStream* mem = g_mime_stream_mem_new();
    // Writing the wrapper to a stream undoes the transfer encoding. `content` is borrowed from the
    // part and therefore not unreferenced.
    g_mime_data_wrapper_write_to_stream(content, mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    // The byte array belongs to `mem`, so it is copied out before the unref.
    out.assign(bytes->data, bytes->data + bytes->len);
    g_object_unref(mem);
    return out;
}

bool libraries(const Inputs& in) {
    GMimeMessage* outer = gmime_parse(in.message.data(), in.message.size());
    if (!outer) return false;
    GMimeObject* root = g_mime_message_get_mime_part(outer);
    bool ok = root && GMIME_IS_MULTIPART(root) && g_mime_multipart_get_count(GMIME_MULTIPART(root)) == 2;
    Bytes armored = ok ? decoded(g_mime_multipart_get_part(GMIME_MULTIPART(root), 1)) : Bytes{};
    // `root` and its parts belong to `outer`; it can go only now that the armored bytes are
    // copied.
    g_object_unref(outer);
    Bytes plain;
    ok = ok && !armored.empty() &&
         rnp_decrypt(in, reinterpret_cast<const char*>(armored.data()), armored.size(), plain);
    if (!ok) return false;
    GMimeMessage* inner = gmime_parse(plain.data(), plain.size());
    if (!inner) return false;
    GMimeObject* body = g_mime_message_get_mime_part(inner);
    // Only the text at index 0 is decoded; the base64 attachment is parsed but left encoded.
    ok = body && GMIME_IS_MULTIPART(body) && !decoded(g_mime_multipart_get_part(GMIME_MULTIPART(body), 0)).empty();
    g_object_unref(inner);
    return ok;
}

bool rnp_alone(const Inputs& in) {
    Bytes plain;
    return rnp_decrypt(in, in.armored_message.data(), in.armored_message.size(), plain);
}

// `medians.first` must be the time of open_secure_message, so both callers pass ours() first.
// Medians of 30000 and 20000 give a ratio of 1.5; a zero baseline gives 0 instead of a division by
// zero.
void report(benchmark::State& state, std::pair<double, double> medians, const char* theirs) {
    state.counters["open_secure_message_us"] = medians.first;
    state.counters[theirs] = medians.second;
    state.counters["ratio_ours_to_theirs"] = medians.second > 0 ? medians.first / medians.second : 0.0;
    state.counters["message_bytes"] = static_cast<double>(inputs().message.size());
}

// GMime must be initialised before any parsing, and the inputs are built before the measuring
// starts, so gpg's work stays out of the samples.
void PgpMimeOpen1500KBVsRnpAndGmimeParse(benchmark::State& state) {
    g_mime_init();
    const Inputs& in = inputs();
    report(state, vn::bench::alternate_medians(state, [&] { return ours(in); }, [&] { return libraries(in); }),
           "rnp_and_gmime_us");
}

void PgpMimeOpen1500KBVsRnpAlone(benchmark::State& state) {
    // Repeated here because a filter may run this benchmark without the other; GMime allows
    // repeated initialisation.
    g_mime_init();
    const Inputs& in = inputs();
    report(state, vn::bench::alternate_medians(state, [&] { return ours(in); }, [&] { return rnp_alone(in); }),
           "rnp_alone_us");
}

}  // namespace

BENCHMARK(PgpMimeOpen1500KBVsRnpAndGmimeParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(PgpMimeOpen1500KBVsRnpAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
