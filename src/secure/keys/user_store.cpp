/*
 * Copies one of the user's own identities into an NSS database. The command looks the identity up
 * by fingerprint, packs it as a PKCS#12 file under a fresh random password, and hands file and
 * password to pk12util as descriptors of in-memory files. certutil makes the database first if it
 * is missing. Each install also begins by clearing old key folders from the temporary folder. The
 * steps below report a Status, which the command reduces to a yes or no.
 */
#include "secure/keys/user_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "common/encoding.h"
#include "common/runtime.h"
#include "common/sha256.h"
#include "core/crypto/openssl_handles.h"
#include "core/crypto/secret.h"
#include "platform/environment.h"
#include "secure/keys/tool_run.h"
#include "state/json_answers.h"
#include "state/state.h"
#include "store/secure_rows.h"

namespace vn::secure {

namespace {

constexpr std::chrono::seconds kToolLimit{60};
// Rounds of the password derivation, for the two encrypted parts and the MAC alike.
constexpr int kIterations = 10000;
constexpr int kPbeSaltSize = 32;
constexpr int kMacSaltSize = 8;
constexpr const char* kFriendlyName = "Varnelo Mail";

// Reports the oldest queued OpenSSL error and clears the rest, so a later failure does not pick up
// a stale one. With an empty queue the text is `what` alone.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text(what);
    if (code) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    return text;
}

crypto::Cert read_certificate(ByteView der) {
    const unsigned char* p = der.data();
    crypto::Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it has parsed; stopping short of the end means extra bytes after
    // the certificate, and it is refused.
    if (x && p != der.data() + der.size()) x.reset();
    return x;
}

// The bytes in a file that lives in memory only (memfd): it has no name in any folder, so a kill at any
// moment leaves nothing behind, and it is gone with the last descriptor. fd() is -1 (errno set) when it
// could not be made.
class MemoryFile {
public:
    MemoryFile(const std::string& name, ByteView data) {
        // Close-on-exec keeps the descriptor out of child processes unless it is handed over on
        // purpose.
        fd_ = ::memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd_ < 0) return;
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // close() may overwrite errno, so the cause is kept and put back. A write that
                // returns 0 need not set errno, and EIO then stands in for it.
                int saved = errno;
                ::close(fd_);
                // The constructor still returns normally, so the destructor will run; -1 keeps it
                // from closing the descriptor a second time.
                fd_ = -1;
                errno = saved ? saved : EIO;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

std::filesystem::path env_path(const char* name) {
    auto v = platform::read_environment(name);
    return v ? std::filesystem::path(*v) : std::filesystem::path();
}

std::filesystem::path default_temp_root() {
    auto root = env_path("TMPDIR");
    return root.empty() ? std::filesystem::path("/tmp") : root;
}

// Empty without HOME, since appending to an empty path would give a folder relative to the working
// directory.
std::filesystem::path default_nss_db() {
    auto home = env_path("HOME");
    return home.empty() ? home : home / ".pki" / "nssdb";
}

// The shared database, made empty (no password) when it is missing.
Status ensure_nss_db(const std::filesystem::path& db, const platform::Env& env) {
    std::error_code ec;
    // cert9.db is the certificate file of NSS's SQL format. Where it exists, the database is left
    // as it is, folder permissions included.
    if (std::filesystem::exists(db / "cert9.db", ec)) return {};
    std::filesystem::create_directories(db, ec);
    if (ec) return fail(ErrorKind::io, db.string() + ": " + ec.message());
    std::filesystem::permissions(db, std::filesystem::perms::owner_all, ec);
    if (run_tool(env, {"certutil", "-N", "-d", "sql:" + db.string(), "--empty-password"}, kToolLimit) != 0)
        return fail(ErrorKind::io, "certutil");
    return {};
}

}  // namespace

// Takes the list by value so that the match can be moved out. The comparison is exact, so the
// fingerprint must be spelled as sha256_hex writes it.
std::optional<OwnCert> find_own_cert_by_fingerprint(std::vector<OwnCert> certs, std::string_view fingerprint) {
    for (auto& c : certs)
        if (sha256_hex(c.cert) == fingerprint) return std::move(c);
    return std::nullopt;
}

// 24 random bytes give 48 hex characters, free of NUL bytes and line ends, so the text works both
// as a C string and as a password file. The loop is there because getrandom may be interrupted or
// deliver less than asked.
std::optional<std::string> make_one_time_password() {
    std::uint8_t bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    std::string text = hex_encode(ByteView(bytes, sizeof bytes));
    crypto::wipe(bytes, sizeof bytes);
    return text;
}

// Builds two safes: one encrypted as a whole with the certificates, one plain that holds the
// separately encrypted key. The MAC is added over both at the end. OpenSSL's push calls take
// ownership only on success, which is why each failed push is followed by a free.
Result<Bytes> build_user_pkcs12(const OwnCert& own, std::string_view password) {
    std::vector<crypto::Cert> certs;
    // The own certificate has to be first, because the loop over the bags gives index 0 the name
    // and the key id.
    auto first = read_certificate(own.cert);
    if (!first) return fail(ErrorKind::crypto, openssl_error("certificate"));
    certs.push_back(std::move(first));
    for (const auto& der : own.chain) {
        auto x = read_certificate(der);
        if (!x) return fail(ErrorKind::crypto, openssl_error("chain certificate"));
        certs.push_back(std::move(x));
    }
    const unsigned char* kp = own.key.data();
    crypto::Pkcs8Key p8(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &kp, static_cast<long>(own.key.size())));
    if (!p8) return fail(ErrorKind::crypto, openssl_error("private key"));
    // The converted key is freed at once; the conversion only proves that OpenSSL can use what the
    // PKCS#8 structure holds.
    if (EVP_PKEY* check = EVP_PKCS82PKEY(p8.get())) EVP_PKEY_free(check);
    else return fail(ErrorKind::crypto, openssl_error("private key"));

    // The calls below get length -1 and look for a terminating NUL, which a string_view does not
    // promise.
    const std::string pass(password);
    unsigned char key_id[20];
    // The same id on the key and on its certificate is what pairs them for the importing program.
    // It only has to match within this file, so a constant is enough.
    std::memset(key_id, 0x01, sizeof key_id);

    crypto::SafeBags cert_bags(sk_PKCS12_SAFEBAG_new_null());
    if (!cert_bags) return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    for (std::size_t i = 0; i < certs.size(); ++i) {
        // PKCS12_add_cert wants the address of a stack pointer, as it can create the stack itself.
        // Here one exists already, so the bags land in cert_bags, which keeps owning them.
        STACK_OF(PKCS12_SAFEBAG)* raw = cert_bags.get();
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&raw, certs[i].get());
        if (!bag) return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
        if (i == 0 && (!PKCS12_add_friendlyname_asc(bag, kFriendlyName, -1) ||
                       !PKCS12_add_localkeyid(bag, key_id, sizeof key_id)))
            return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    }
    // A cipher's nid selects PBES2 with PBKDF2-HMAC-SHA256; no salt given: a random one of this length.
    PKCS7* cert_safe = PKCS12_pack_p7encdata_ex(NID_aes_256_cbc, pass.c_str(), -1, nullptr, kPbeSaltSize,
                                                kIterations, cert_bags.get(), nullptr, nullptr);
    if (!cert_safe) return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    crypto::Safes safes(sk_PKCS7_new_null());
    if (!safes || !sk_PKCS7_push(safes.get(), cert_safe)) {
        PKCS7_free(cert_safe);
        return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    }

    PKCS12_SAFEBAG* key_bag = PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
        NID_aes_256_cbc, pass.c_str(), -1, nullptr, kPbeSaltSize, kIterations, p8.get(), nullptr, nullptr);
    if (!key_bag) return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    crypto::SafeBags key_bags(sk_PKCS12_SAFEBAG_new_null());
    if (!key_bags || !sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag)) {
        PKCS12_SAFEBAG_free(key_bag);
        return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    }
    if (!PKCS12_add_friendlyname_asc(key_bag, kFriendlyName, -1) || !PKCS12_add_localkeyid(key_bag, key_id, sizeof key_id))
        return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    // No encryption at this level: the key inside the bag is already encrypted.
    PKCS7* key_safe = PKCS12_pack_p7data(key_bags.get());
    if (!key_safe || !sk_PKCS7_push(safes.get(), key_safe)) {
        PKCS7_free(key_safe);
        return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    }

    crypto::Pkcs12 p12(PKCS12_add_safes(safes.get(), 0));
    // The MAC is computed over the packed safes, so it can only be set once both are in.
    if (!p12 || PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, kMacSaltSize, kIterations, EVP_sha256()) != 1)
        return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer itself, hence the copy and the
    // OPENSSL_free.
    int len = i2d_PKCS12(p12.get(), &out);
    if (len <= 0) return fail(ErrorKind::crypto, openssl_error("PKCS#12"));
    Bytes file(out, out + len);
    OPENSSL_free(out);
    return file;
}

Status install_pfx_in_user_store(const OwnCert& own, const UserStoreOptions& options, const platform::Env& env) {
    remove_leftover_key_files(options.temp_root);
    auto made = make_one_time_password();
    if (!made) return fail(ErrorKind::io, "no random source");
    std::string password = std::move(*made);
    crypto::wipe(made->data(), made->size());
    // Clears the password on every return below, the error paths included. Being declared after
    // the string, it is destroyed first, while the buffer still exists.
    struct Wipe {
        std::string& text;
        ~Wipe() { crypto::wipe(text.data(), text.size()); }
    } wipe_password{password};

    auto file = build_user_pkcs12(own, password);
    if (!file) return std::unexpected(file.error());

    // pk12util reads the file and the password from descriptors of its own, so neither ever has a name
    // in the temporary folder: the window in which both exist on disk is none at all.
    MemoryFile p12("varnelo-" + std::to_string(::getpid()) + ".p12", *file);
    // The memory file has its own copy by now.
    crypto::wipe(*file);
    if (p12.fd() < 0) return fail(ErrorKind::io, std::string("memfd: ") + std::strerror(errno));
    MemoryFile password_file("password", as_bytes(password));
    if (password_file.fd() < 0) return fail(ErrorKind::io, std::string("memfd: ") + std::strerror(errno));

    std::filesystem::path db = options.nss_db.empty() ? default_nss_db() : options.nss_db;
    if (db.empty()) return fail(ErrorKind::unsupported, "HOME is not set");
    if (auto made = ensure_nss_db(db, env); !made) return made;
    // run_tool gives these the numbers 3 and 4 in this order, which the /dev/fd arguments must
    // match. Opening such a path on Linux opens the file anew at offset zero, although our own
    // writes left the descriptor at the end. Both objects must live until the tool has ended.
    const int handed[] = {p12.fd(), password_file.fd()};
    int code = run_tool(env, {"pk12util", "-i", "/dev/fd/3", "-d", "sql:" + db.string(), "-w", "/dev/fd/4"}, kToolLimit,
                        handed);
    if (code != 0) return fail(ErrorKind::io, "pk12util");
    return {};
}

std::size_t remove_leftover_key_files(const std::filesystem::path& temp_root) {
    std::filesystem::path root = temp_root.empty() ? default_temp_root() : temp_root;
    std::size_t removed = 0;
    std::error_code ec;
    // An unreadable folder ends the walk quietly with the count so far.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto path = it->path();
        if (!path.filename().string().starts_with("varnelo-keys-")) continue;
        // Only a real folder of this user: no link is followed, nothing of another user is touched.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A separate error code, so that one folder that cannot be removed does not end the walk.
        std::error_code gone;
        std::filesystem::remove_all(path, gone);
        if (!gone) ++removed;
    }
    return removed;
}

// Owns the identity it is given, so the key can be wiped whether or not the install worked. An
// absent identity and a failed install both give false.
bool install_own_cert_in_user_store(std::optional<OwnCert> own, const UserStoreOptions& options,
                                    const platform::Env& env) {
    if (!own) return false;
    bool ok = install_pfx_in_user_store(*own, options, env).has_value();
    crypto::wipe(own->key);
    return ok;
}

asio::awaitable<ApiResponse> certs_system_command(std::shared_ptr<State> state, json body, UserStoreOptions options) {
    // A body that is no object or lacks the text leaves this empty, and the lambda then answers
    // false without reading the store.
    std::string fingerprint = body.is_object() ? json_string(body, "fingerprint").value_or("") : "";
    auto install = [&] {
        if (fingerprint.empty()) return false;
        std::vector<OwnCert> certs;
        for (auto& row : store::own_certs(*state->store)) {
            // A row that does not parse is passed over, but it is wiped like the others.
            if (auto c = parse_own_cert(row)) certs.push_back(std::move(*c));
            crypto::wipe(row);
        }
        return install_own_cert_in_user_store(find_own_cert_by_fingerprint(std::move(certs), fingerprint), options, state->env);
    };
    // The lambda holds references to locals; they stay valid because the coroutine frame lives on
    // until the awaited work is done.
    bool ok = co_await run_blocking_here(install);
    // A failed install is still a successful response; only the "ok" member tells the two apart.
    co_return json_response_ok(json{{"ok", ok}});
}

}  // namespace vn::secure
