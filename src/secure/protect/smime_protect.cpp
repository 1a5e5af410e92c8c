/*
 * Turns a composed message into its signed form, its encrypted form or both, by rewriting the MIME
 * entity and leaving the other headers around it. The message is split once; each requested step
 * then replaces the entity with its own wrapping of it, and prepend_mime_version puts the outer
 * headers back in front at the end. Signing has to come before encrypting, so that the envelope
 * closes over the signature too. A failed step returns its error before any output is built.
 * Nothing is kept between calls, and the one random value, the boundary, comes from the sources
 * passed in.
 */
#include "secure/protect/smime_protect.h"

#include <algorithm>
#include <array>
#include <span>

#include "common/ascii.h"
#include "common/encoding.h"
#include "core/crypto/cms_write.h"
#include "secure/composer/submission.h"
#include "secure/composer/transfer_encoding.h"

namespace vn::secure {

namespace {

// Folds the case of the line alone, so `prefix` has to be given in lower case: "Content-Type:"
// matches "content-". The length test comes first because the loop indexes the line by the
// prefix's length.
bool starts_with_lower(ByteView line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(static_cast<char>(line[i])) != prefix[i]) return false;
    return true;
}


// 16 random bytes give 32 hex digits, with "vns-" a boundary of 36 characters, within MIME's limit
// of 70. The entity is not searched for the boundary; its randomness is what keeps it from turning
// up there.
std::string smime_boundary(ComposeSources& sources) {
    std::array<std::uint8_t, 16> raw{};
    sources.random_bytes(raw);
    return "vns-" + hex_encode(raw);
}

// The multipart/signed entity around the unchanged entity, with the SignedData as its second part.
Bytes signed_entity(ByteView entity, ByteView signed_data, const std::string& boundary) {
    const std::string signature = mime_base64_lines(signed_data);
    Bytes out;
    // The boundary is written four times: in the header, before each of the two parts and in the
    // closing delimiter. The 400 bytes cover the fixed text, about 310.
    out.reserve(entity.size() + signature.size() + 4 * boundary.size() + 400);
    append_bytes(out, "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; boundary=\"");
    append_bytes(out, boundary);
    append_bytes(out, "\"\r\n\r\nDies ist eine signierte Nachricht.\r\n--");
    append_bytes(out, boundary);
    append_bytes(out, "\r\n");
    // Has to go in byte for byte: the signature was computed over exactly these bytes, and a
    // changed line end would break it.
    append_bytes(out, entity);
    // In MIME this CR LF belongs to the delimiter and not to the part before it, so the signed
    // bytes end where the entity ends, even when that already closes with a line end.
    append_bytes(out, "\r\n--");
    append_bytes(out, boundary);
    append_bytes(out,
           "\r\nContent-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n");
    append_bytes(out, signature);
    // No line break is written first: the closing delimiter relies on the base64 text ending with
    // one.
    append_bytes(out, "--");
    append_bytes(out, boundary);
    append_bytes(out, "--\r\n");
    return out;
}

// Ends with the empty line, so the base64 body can follow directly.
constexpr std::string_view kEnvelopedHeaders =
    "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n";

std::unexpected<Error> failed(const crypto::CryptoError& error) {
    return fail(ErrorKind::crypto, crypto::crypto_error_text(error));
}

}  // namespace

// For "A: 1\r\n\r\nHi" the match is at 4 and header_end becomes 6: the header keeps its line end,
// and "\r\nHi" goes to the entity, whose content headers thus get their empty line.
ProtectSplit split_for_protection(ByteView message) {
    static constexpr std::string_view kEnd = "\r\n\r\n";
    auto end = std::search(message.begin(), message.end(), kEnd.begin(), kEnd.end());
    // The header block keeps the CR LF of its last line; without an empty line, all of it is headers.
    const std::size_t header_end = end == message.end() ? message.size() : std::size_t(end - message.begin()) + 2;

    ProtectSplit out;
    out.entity.reserve(message.size() - header_end + 256);
    // Starting as outside gives a continuation line at the very top, with no header before it, a
    // place in the outer headers.
    enum class Goes { outside, entity, dropped } previous = Goes::outside;
    for (std::size_t at = 0; at < header_end;) {
        std::size_t next = at;
        while (next < header_end && message[next] != '\n') ++next;
        if (next < header_end) ++next;  // the line keeps its line feed
        const ByteView line = message.subspan(at, next - at);
        at = next;
        // In "Content-Type: text/plain;\r\n charset=utf-8\r\n" the second line begins with a space
        // and follows the first into the entity. line[0] exists because each pass takes at least
        // one byte.
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        // A continuation line goes with its header, also out with a dropped MIME-Version: left in the
        // outer headers it would be read as a part of the header before it.
        const Goes goes = continuation                               ? previous
                          : starts_with_lower(line, "content-")      ? Goes::entity
                          : starts_with_lower(line, "mime-version:") ? Goes::dropped
                                                                     : Goes::outside;
        if (goes == Goes::entity) append_bytes(out.entity, line);
        if (goes == Goes::outside) append_bytes(out.outer_headers, line);
        previous = goes;
    }
    // Without an empty line header_end is the message's size, and this adds nothing.
    append_bytes(out.entity, message.subspan(header_end));
    return out;
}

Result<Bytes> smime_protect(ByteView message, const OwnCert* signer,
                                                const std::vector<Bytes>* recipients, std::int64_t signing_time,
                                                std::optional<std::string_view> extra_header,
                                                ComposeSources& sources) {
    ProtectSplit split = split_for_protection(message);
    Bytes entity = std::move(split.entity);
    if (signer != nullptr) {
        const crypto::SigningIdentity identity{signer->cert, signer->chain, signer->key};
        auto signed_data = crypto::write_signed_data(entity, identity, signing_time);
        if (!signed_data) return failed(signed_data.error());
        // The signature covers the entity as it was split off; the wrapped form then takes its
        // place, so the steps below need not know whether it was signed.
        entity = signed_entity(entity, *signed_data, smime_boundary(sources));
    }
    if (recipients != nullptr) {
        auto enveloped = crypto::write_enveloped_data(entity, *recipients);
        if (!enveloped) return failed(enveloped.error());
        // The entity's own content headers are inside the encrypted data by now; the envelope's
        // take their place in the readable part.
        Bytes out = prepend_mime_version(split.outer_headers, extra_header, as_bytes(kEnvelopedHeaders));
        // Encoded a block of whole lines at a time, so that the text never needs a second full-size copy.
        constexpr std::size_t kBlock = 57 * 1024;
        // 57 bytes become 76 base64 characters and CR LF, 78 in all. For 100 bytes this reserves
        // 78 + 80 = 158, and 140 are needed: a full line, then 43 bytes as 60 characters and a
        // line end.
        out.reserve(out.size() + enveloped->size() / 57 * 78 + 80);
        std::string block;
        // kBlock is 1024 lines of 57 bytes. As 57 divides by 3, padding can arise in the last
        // block alone, and the joined blocks equal one encoding of the whole.
        for (std::size_t at = 0; at < enveloped->size(); at += kBlock) {
            block.clear();
            append_base64_lines(block, ByteView(*enveloped).subspan(at, std::min(kBlock, enveloped->size() - at)));
            append_bytes(out, block);
        }
        return out;
    }
    return prepend_mime_version(split.outer_headers, extra_header, entity);
}

Result<Bytes> smime_protect(ByteView message, const OwnCert* signer,
                                                const std::vector<Bytes>* recipients, std::int64_t signing_time,
                                                std::optional<std::string_view> extra_header) {
    return smime_protect(message, signer, recipients, signing_time, extra_header, system_compose_sources());
}

}  // namespace vn::secure
