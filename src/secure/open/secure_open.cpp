/*
 * Each pass of a loop parses the current bytes, reads the root part's media type and hands the
 * message to one layer opener, which puts the inner message into `content` of the shared
 * SecureOpenState for the next pass. S/MIME layers are opened here, while PGP/MIME layers go to
 * openers of their own. The verdict flags stay in that state from pass to pass, so a signature
 * further in overwrites what an outer one set. The JSON builder runs last: it parses the final
 * content once more and combines it with the flags and the sender's address.
 */
#include "secure/open/secure_open.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "common/ascii.h"
#include "common/encoding.h"
#include "core/crypto/cms.h"
#include "core/crypto/secret.h"
#include "mime/mime_message.h"
#include "platform/clock.h"
#include "secure/certs/cert_summary.h"
#include "secure/certs/chain.h"
#include "secure/open/openpgp_open.h"

namespace vn::secure {

// This also runs on the error returns of open_secure_message, so plaintext from a layer already
// opened is wiped when a later layer fails.
SecureOpenState::~SecureOpenState() { crypto::wipe(content); }

namespace {

// The root's media type as the MIME parser reads it, lower-cased, with the parameters this needs.
struct RootType {
    std::string type, subtype;
    // The boundary keeps its case because delimiter lines are matched byte for byte. The other two
    // are compared with lower-case literals, hence lowered.
    std::optional<std::string> boundary, protocol, smime_type;
};

std::optional<std::string> lowered_param(GMimeContentType* t, const char* name) {
    const char* v = g_mime_content_type_get_parameter(t, name);
    return v ? std::optional<std::string>(ascii_lowered(v)) : std::nullopt;
}

// Gives nullopt when the header is absent, cannot be parsed or yields no type; the caller then
// treats the message as having no further layer.
std::optional<RootType> root_type(const mime::MimePart& root) {
    const mime::MimeHeader* h = mime::last_header(root.headers, "Content-Type");
    if (!h) return std::nullopt;
    GMimeContentType* t = g_mime_content_type_parse(nullptr, h->value.c_str());
    if (!t) return std::nullopt;
    RootType out;
    const char* type = g_mime_content_type_get_media_type(t);
    const char* sub = g_mime_content_type_get_media_subtype(t);
    if (type && sub) {
        out.type = ascii_lowered(type);
        out.subtype = ascii_lowered(sub);
        if (const char* b = g_mime_content_type_get_parameter(t, "boundary")) out.boundary = b;
        out.protocol = lowered_param(t, "protocol");
        out.smime_type = lowered_param(t, "smime-type");
    }
    // The strings GMime returned belong to `t`, so everything needed must have been copied into
    // `out` before this release.
    g_object_unref(t);
    if (out.type.empty()) return std::nullopt;
    return out;
}

// Every LF that does not follow a CR becomes CR LF.
Bytes crlf_lines(ByteView in) {
    Bytes out;
    out.reserve(in.size() + in.size() / 32);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The test looks at the input, so existing CR LF pairs stay as they are: "a\nb\r\n"
        // becomes "a\r\nb\r\n", and a second run changes nothing. At index 0 there is no previous
        // byte to look at.
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out.push_back('\r');
        out.push_back(in[i]);
    }
    return out;
}

// Whether a header line anywhere declares "Content-Transfer-Encoding: binary" (folded or not). Such a
// part's bytes are its content: a CR put before each of its LFs would change them. A body line that merely
// reads so only leaves the line ends as they came, which the MIME parser takes as well.
bool declares_binary_part(ByteView in) {
    std::string_view c(reinterpret_cast<const char*>(in.data()), in.size());
    constexpr std::string_view name = "content-transfer-encoding";
    // `at` stands at the start of a line in every round, so the name is matched only there and not
    // in the middle of a line.
    for (std::size_t at = 0; at < c.size();) {
        // The strict comparison leaves at least one byte after the name, where the colon or a
        // blank can stand.
        if (c.size() - at > name.size() && ascii_iequals(c.substr(at, name.size()), name)) {
            std::size_t i = at + name.size();
            while (i < c.size() && ascii_blank(c[i])) ++i;
            if (i < c.size() && c[i] == ':') {
                ++i;
                // White space, a folded line end included.
                for (;;) {
                    if (i < c.size() && ascii_blank(c[i])) {
                        ++i;
                    } else if (i + 2 < c.size() && c[i] == '\r' && c[i + 1] == '\n' && ascii_blank(c[i + 2])) {
                        i += 3;
                    } else if (i + 1 < c.size() && c[i] == '\n' && ascii_blank(c[i + 1])) {
                        i += 2;
                    } else {
                        break;
                    }
                }
                constexpr std::string_view binary = "binary";
                // Each step above checked its bytes before moving on, so `i` is at most the size
                // and substr cannot throw; at the very end it yields an empty view, which does not
                // match.
                if (ascii_iequals(c.substr(i, binary.size()), binary)) {
                    const std::size_t after = i + binary.size();
                    // The word must end here: "binary; x" and "binary(x)" count, "binaryx" does
                    // not.
                    if (after == c.size() || ascii_blank(c[after]) || c[after] == '\r' || c[after] == '\n' ||
                        c[after] == ';' || c[after] == '(')
                        return true;
                }
            }
        }
        // The search resumes from the line's start, not from `i`, so folded lines already read are
        // looked at again as lines of their own.
        const std::size_t lf = c.find('\n', at);
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    return false;
}

// An S/MIME signer the core cannot check (a key other than RSA up to 4096 bits, a signer named by key id
// or not carried, an algorithm it does not do): nothing was found wrong with the signature, so it is not
// called broken.
bool signature_not_checkable(const crypto::CryptoError& e) {
    // The second case is recognised by the exact error text. If that text changes where the error
    // is made, a missing signer certificate will be reported as a broken signature.
    return e.kind == crypto::CryptoError::Kind::UnsupportedAlgorithm ||
           (e.kind == crypto::CryptoError::Kind::SignatureInvalid && e.text == "Zertifikat des Unterzeichners fehlt");
}

std::size_t find_from(ByteView hay, std::string_view needle, std::size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    std::string_view h(reinterpret_cast<const char*>(hay.data()), hay.size());
    return h.find(needle, from);
}

// Certificates are compared byte for byte. With `with_chain`, the certificates stored alongside an
// own one count as own too.
bool is_own_cert(ByteView cert, const std::vector<OwnCert>& own, bool with_chain) {
    auto same = [&](const Bytes& b) { return std::ranges::equal(b, cert); };
    for (const auto& o : own) {
        if (same(o.cert)) return true;
        if (with_chain && std::ranges::any_of(o.chain, same)) return true;
    }
    return false;
}

// Cuts the two parts out by their delimiters instead of using the parsed message, because the
// signature covers exact bytes, part headers included. It fails only when the structure or the
// base64 cannot be read; a signature that does not verify still returns success, with the verdict
// in the flags and the content replaced.
Status open_smime_signed(SecureOpenState& st, const RootType& rt, const std::vector<OwnCert>& own,
                              const std::vector<Bytes>& confirmed) {
    if (!rt.boundary) return fail_coded(ErrorKind::invalid, "unreadable");
    // S/MIME signatures are made over CR LF line ends, so a message stored with bare LFs would not
    // verify otherwise. The searches below also rely on it, as they look for "\r\n" only.
    Bytes c = crlf_lines(st.content);
    const std::string d = "--" + *rt.boundary;
    std::size_t first = find_from(c, d, 0);
    if (first == std::string_view::npos) return fail_coded(ErrorKind::invalid, "unreadable");
    std::size_t line_end = find_from(c, "\r\n", first);
    if (line_end == std::string_view::npos) return fail_coded(ErrorKind::invalid, "unreadable");
    const std::size_t start = line_end + 2;
    const std::string next = "\r\n" + d;
    // The line end before the delimiter belongs to the delimiter and is not signed. With boundary
    // "b" and "--b\r\nX\r\n--b" at offset 0, `start` is 5 and `end` is 6, so the signed content is
    // "X".
    std::size_t end = find_from(c, next, start);
    if (end == std::string_view::npos) return fail_coded(ErrorKind::invalid, "unreadable");
    std::size_t sig_line = find_from(c, "\r\n", end + next.size());
    if (sig_line == std::string_view::npos) return fail_coded(ErrorKind::invalid, "unreadable");
    const std::size_t sig_start = sig_line + 2;
    // The closing "--b--" begins with the same characters, so this search finds it as well.
    std::size_t sig_end = find_from(c, next, sig_start);
    if (sig_end == std::string_view::npos) return fail_coded(ErrorKind::invalid, "unreadable");
    ByteView sig_part = ByteView(c).subspan(sig_start, sig_end - sig_start);
    // The offset counts from the start of `sig_part`; the 4 added below skips the blank line that
    // ends the part's headers.
    std::size_t blank = find_from(sig_part, "\r\n\r\n", 0);
    if (blank == std::string_view::npos) return fail_coded(ErrorKind::invalid, "unreadable");
    std::string b64;
    for (auto ch : sig_part.subspan(blank + 4))
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n' && ch != '\f') b64.push_back(char(ch));
    auto signature = base64_decode(b64);
    if (!signature) return fail_coded(ErrorKind::invalid, "unreadable");

    // A copy of its own, since `c` is wiped at the end. With its part headers it is a complete
    // message for the next pass.
    Bytes signed_content(c.begin() + std::ptrdiff_t(start), c.begin() + std::ptrdiff_t(end));
    // Set before the check, so that a signature that fails is still reported as present.
    st.signed_ = true;
    auto verified = crypto::verify_signed_data(*signature, signed_content);
    if (!verified) {
        // `trusted` and `distrusted` may still hold an outer layer's values here; the answer reads
        // them only together with `signature_ok`.
        st.signature_ok = false;
        st.unknown = signature_not_checkable(verified.error());
    } else {
        st.signature_ok = true;
        st.unknown = false;
        // The signer signed this content as it stands: no changed ciphertext block is in it.
        st.unauthenticated = false;
        const std::uint64_t now = now_unix_seconds();
        auto summary = cert_summary(verified->signer_certificate);
        // A signature made while the certificate was valid stays checkable after it expired.
        if (verified->signing_time && summary && summary->valid_to >= 0 && std::uint64_t(summary->valid_to) < now &&
            *verified->signing_time < now)
            st.check_time = *verified->signing_time;
        else
            st.check_time = now;
        const Bytes& signer = verified->signer_certificate;
        if (is_own_cert(signer, own, true)) {
            st.trusted = true;
            st.distrusted = false;
        } else {
            auto os = check_chain_with_os(signer, verified->certificates, std::int64_t(st.check_time));
            bool ok = false;
            // A distrust verdict from the system outranks both a confirmed peer and a chain to an
            // own certificate. Any other verdict does not grant trust by itself: one of those two
            // must still hold.
            if (os.kind != OsChainVerdict::Kind::Distrusted) {
                ok = std::ranges::any_of(confirmed, [&](const Bytes& b) { return b == signer; }) ||
                     verify_cert_chain(signer, verified->certificates, own, std::int64_t(st.check_time)).has_value();
            }
            // `ok` can be true only without a distrust verdict, so `trusted` and `distrusted` are
            // never both set.
            st.trusted = ok;
            st.distrusted = !ok && os.kind == OsChainVerdict::Kind::Distrusted;
        }
        // `signer` refers to this certificate, so it may be moved out only after the trust checks
        // are done.
        st.signer_cert = std::move(verified->signer_certificate);
        st.certificates = std::move(verified->certificates);
    }
    // When this signature lay inside an encrypted layer, both buffers hold decrypted text, so they
    // are wiped and not merely replaced.
    crypto::wipe(st.content);
    st.content = std::move(signed_content);
    crypto::wipe(c);
    return {};
}

Status open_smime_enveloped(SecureOpenState& st, const mime::MimePart& root, const std::vector<OwnCert>& own) {
    for (const auto& o : own) {
        auto decrypted = crypto::decrypt_enveloped_content(root.content, o.cert, o.key);
        // A failure with one key only means that the next is tried; "no_key" is returned once all
        // have failed, or when there are none.
        if (!decrypted) continue;
        Bytes& plain = decrypted->plaintext;
        // Content over the limit ends the attempt at once, since the right key has been found and
        // another would not help.
        if (plain.size() > kMaxOpenedContent) {
            crypto::wipe(plain);
            return fail_coded(ErrorKind::invalid, "unreadable");
        }
        st.encrypted = true;
        // Assigned anew for each decrypted layer, so a signature verified outside the encryption
        // does not clear it; only one verified further in does.
        st.unauthenticated = !decrypted->authenticated;
        crypto::wipe(st.content);
        if (declares_binary_part(plain)) {
            st.content = std::move(plain);
        } else {
            // crlf_lines makes a copy, so the original plaintext needs its own wipe. In the binary
            // branch the buffer itself is moved.
            st.content = crlf_lines(plain);
            crypto::wipe(plain);
        }
        return {};
    }
    return fail_coded(ErrorKind::crypto, "no_key");
}

// The parsed message's own copies of decrypted bytes are wiped when it goes.
struct WipedMessage {
    std::optional<mime::MimeMessage> m;
    ~WipedMessage() {
        if (m)
            for (auto& p : m->parts) crypto::wipe(p.content);
    }
};

}  // namespace

Result<SecureOpenState> open_secure_message(ByteView message, const std::vector<OwnCert>& own,
                                            const std::vector<StoredKey>& pgp_keys,
                                            const std::vector<Bytes>& confirmed_peers) {
    SecureOpenState st;
    st.content.assign(message.begin(), message.end());
    // Running out of passes is not an error: a fifth layer stays unopened in `content`.
    for (unsigned pass = 0; pass < kMaxSecureLayers; ++pass) {
        // Holds its own copies of the part contents, so an opener can replace `st.content` while
        // the root part is still in use.
        WipedMessage parsed{mime::parse_mime_message(st.content)};
        if (!parsed.m || parsed.m->parts.empty()) return fail_coded(ErrorKind::invalid, "unreadable");
        auto rt = root_type(parsed.m->parts[0]);
        if (rt && rt->type == "multipart") {
            if (!rt->boundary) return fail_coded(ErrorKind::invalid, "unreadable");
            const std::string& proto = rt->protocol.value_or("");
            Status pgp;
            bool was_pgp = true;
            if (rt->subtype == "encrypted" && proto.find("pgp-encrypted") != std::string::npos)
                pgp = open_pgp_encrypted_layer(st, *rt->boundary, pgp_keys);
            else if (rt->subtype == "signed" && proto.find("pgp-signature") != std::string::npos)
                pgp = open_pgp_signed_layer(st, *rt->boundary, pgp_keys);
            else
                was_pgp = false;
            if (was_pgp) {
                if (!pgp) return std::unexpected(pgp.error());
                continue;
            }
        }
        if (!rt) break;
        Status r;
        // Any multipart/signed that does not name a PGP signature lands here; its protocol
        // parameter is not checked further.
        if (rt->type == "multipart" && rt->subtype == "signed") {
            r = open_smime_signed(st, *rt, own, confirmed_peers);
        } else if (rt->type == "application" && (rt->subtype == "pkcs7-mime" || rt->subtype == "x-pkcs7-mime")) {
            // A missing smime-type is taken as enveloped-data. Other kinds, such as signed-data,
            // end the whole call as unsupported.
            const std::string kind = rt->smime_type.value_or("enveloped-data");
            if (kind != "enveloped-data" && kind != "authenveloped-data") return fail(ErrorKind::unsupported);
            r = open_smime_enveloped(st, parsed.m->parts[0], own);
        } else {
            break;
        }
        if (!r) return std::unexpected(r.error());
    }
    return st;
}

bool check_signer_chain(ByteView signer_cert, const std::vector<Bytes>& certificates, const std::vector<OwnCert>& own,
                        std::uint64_t check_time) {
    return verify_cert_chain(signer_cert, certificates, own, std::int64_t(check_time)).has_value();
}

bool signer_matches(const std::optional<std::string>& signer_email, const std::optional<std::string>& from) {
    return signer_email && from && ascii_iequals(*signer_email, *from);
}

// A CR is dropped and an LF becomes one break, so CR LF does not give two: "a<b\r\n" becomes
// "a&lt;b<br/>" within the body.
std::string text_to_html(std::string_view text) {
    std::string out = "<html><body>";
    for (char c : text) {
        switch (c) {
            case '\n': out += "<br/>"; break;
            case '\r': break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            default: out.push_back(c);
        }
    }
    out += "</body></html>";
    return out;
}

json attachment_entry_json(const mime::MimePart& part) {
    std::string type = "application/octet-stream";
    if (const mime::MimeHeader* h = mime::last_header(part.headers, "Content-Type")) {
        if (GMimeContentType* t = g_mime_content_type_parse(nullptr, h->value.c_str())) {
            const char* major = g_mime_content_type_get_media_type(t);
            const char* sub = g_mime_content_type_get_media_subtype(t);
            // A type without a subtype is completed, so "image" alone gives "image/octet-stream";
            // without a type the default above stays.
            if (major && *major) type = std::string(major) + "/" + (sub && *sub ? sub : "octet-stream");
            g_object_unref(t);
        }
    }
    // `size` counts the raw content bytes, not the longer base64 text.
    return json{{"base64", base64_encode(part.content)},
                {"name", mime::mime_part_file_name(part.headers).value_or("Anhang")},
                {"size", part.content.size()},
                {"type", type}};
}

json secure_open_result_json(const SecureOpenState& st, const std::optional<std::string>& from) {
    std::optional<std::string> signer;
    if (st.signer_cert)
        if (auto s = cert_summary(*st.signer_cert)) signer = s->email;
    // Used when there is no certificate, or when it cannot be summarised or carries no address.
    if (!signer) signer = st.signer_email;
    // False also when either address is absent; a signature that verifies is then reported as
    // signerMismatch and not as valid, untrusted or distrusted.
    const bool m = signer_matches(signer, from);

    json html = nullptr, text = nullptr, attachments = json::array();
    WipedMessage parsed{mime::parse_mime_message(st.content)};
    // If the innermost content cannot be parsed, html and text stay null and the attachments
    // empty, while the signature flags are still reported.
    if (parsed.m) {
        const auto& msg = *parsed.m;
        if (!msg.html_body.empty()) {
            // Only the first entry of the HTML body list is rendered, and a part that is not HTML
            // is escaped into a page.
            const auto& p = msg.parts[msg.html_body.front()];
            std::string_view body(reinterpret_cast<const char*>(p.content.data()), p.content.size());
            if (!st.unauthenticated)
                html = p.kind == mime::PartKind::html ? std::string(body) : text_to_html(body);
            else if (msg.first_text)
                // The markup could be an attacker's, next to the secret text: the text alone, escaped,
                // so that nothing loads from outside.
                html = text_to_html(*msg.first_text);
        }
        if (msg.first_text) text = *msg.first_text;
        for (auto i : msg.attachments) attachments.push_back(attachment_entry_json(msg.parts[i]));
    }
    // "signatureBroken" and "signatureUnknown" exclude each other, and a good signature whose
    // address matches is untrusted only if it is neither trusted, revoked nor distrusted.
    return json{{"attachments", std::move(attachments)},
                {"encrypted", st.encrypted},
                {"html", std::move(html)},
                {"signatureBroken", st.signed_ && !st.signature_ok && !st.unknown},
                {"signatureDistrusted", st.signature_ok && st.distrusted && m},
                {"signatureRevoked", st.revoked},
                {"signatureUnknown", st.unknown},
                {"signatureUntrusted", st.signature_ok && !st.trusted && !st.revoked && !st.distrusted && m},
                {"signatureValid", st.signature_ok && st.trusted && m},
                {"signed", st.signed_},
                {"signerEmail", signer ? json(*signer) : json(nullptr)},
                {"signerMismatch", st.signature_ok && !m},
                {"text", std::move(text)}};
}

}  // namespace vn::secure
