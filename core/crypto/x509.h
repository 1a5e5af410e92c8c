// The certificate fields the CMS core compares byte for byte (serial number, issuer Name) or hands to
// libcrypto (SubjectPublicKeyInfo), read with the strict DER reader, and the RSA public key of a
// certificate.
#pragma once
#include <memory>
#include <openssl/types.h>

#include "common/bytes.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/der.h"

namespace vn::crypto {

// Views into the certificate's bytes, which must outlive them.
struct CertificateFields {
    ByteView encoding;         // the whole Certificate
    ByteView serial;           // content octets of the serialNumber INTEGER
    ByteView issuer;           // the issuer Name, whole encoding
    ByteView subject;          // the subject Name, whole encoding
    ByteView public_key_info;  // the SubjectPublicKeyInfo, whole encoding
};

// Reads an X.509 Certificate (RFC 5280) far enough for the fields above; the input must be one value.
CryptoResult<CertificateFields> read_certificate(ByteView der);

// Two encoded Names hold the same RDNs in the same order, each with the same attributes in the same
// order: same type OID, same value tag, same value bytes. No case folding, no string normalisation.
// False when either cannot be read.
bool names_equal(ByteView a, ByteView b);

// True when an IssuerAndSerialNumber (whole encoding, as it stands after the BER normaliser) names the
// certificate. The certificate's issuer is also compared in its normalised form, since the normaliser
// orders the SETs of the IssuerAndSerialNumber's Name but a certificate keeps the bytes it came with.
bool issuer_and_serial_names(ByteView issuer_and_serial, const CertificateFields& certificate);

// The DER of the certificate's SubjectPublicKeyInfo.
CryptoResult<Bytes> public_key_info_der(ByteView certificate);

struct PublicKeyFree {
    void operator()(EVP_PKEY* key) const;
};
using RsaPublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

// An rsaEncryption key of at most 4096 bits; any other key is `UnsupportedAlgorithm` "Zertifikat ohne
// RSA-Schluessel".
CryptoResult<RsaPublicKey> signer_rsa_key(ByteView public_key_info);

}  // namespace vn::crypto
