// PGP/MIME protection of an outgoing MIME entity (content headers, empty line, body): a detached
// OpenPGP signature around it (multipart/signed), or the entity encrypted to the recipients' keys
// (multipart/encrypted). The armored OpenPGP data is written with CR LF line ends like the MIME text
// around it, since mail servers refuse or rewrite bare LF.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "secure/certs/cert_records.h"
#include "secure/certs/pgp_public.h"

namespace vn::secure {

// The entity unchanged as the first part, a binary-document signature over its exact bytes by the key's
// primary key, unlocked with the stored password, as the second. The hash is SHA-256 unless the key needs
// a larger one (ECDSA on P-384 or P-521), which micalg then names. Failures are the OpenPGP library's texts.
Result<Bytes> pgp_sign_message(ByteView entity, const StoredKey& signing_key);

// One session key packet per recipient, in list order, each to the subkey can_encrypt_to finds at `now`;
// then the entity as binary literal data (empty file name), uncompressed, in AES-256 with integrity
// protection. "Schluessel kann nicht verschluesseln" when a recipient has no such subkey; other failures
// are the library's texts.
Result<Bytes> pgp_encrypt_message(ByteView entity, const std::vector<PgpPublicKey>& recipients,
                                                      std::int64_t now);

}  // namespace vn::secure
