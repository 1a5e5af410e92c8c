#!/usr/bin/python3
"""Writes the damaged copies of encrypted fixtures, each changed in one field (python3-asn1crypto)."""
import sys
from pathlib import Path

from asn1crypto import algos, cms, core

out = Path(sys.argv[1])


def load(name):
    return cms.ContentInfo.load((out / name).read_bytes())


def save(info, name):
    (out / name).write_bytes(info.dump(force=True))


def change(data, at, mask):
    data = bytearray(data)
    data[at] ^= mask
    return bytes(data)


# CBC: a flipped byte in the first block garbles the plaintext (CBC has no integrity); the last byte of
# the next-to-last block is XORed into the padding byte, which becomes invalid.
info = load("env_aes256.der")
eci = info["content"]["encrypted_content_info"]
eci["encrypted_content"] = change(eci["encrypted_content"].native, 3, 0x01)
save(info, "env_aes256_flipped.der")
info = load("env_aes256.der")
eci = info["content"]["encrypted_content_info"]
content = eci["encrypted_content"].native
eci["encrypted_content"] = change(content, len(content) - 17, 0xF0)
save(info, "env_aes256_padding.der")

# GCM: a flipped content byte and a changed tag both fail the tag check.
info = load("auth_aes256gcm.der")
eci = info["content"]["auth_encrypted_content_info"]
eci["encrypted_content"] = change(eci["encrypted_content"].native, 3, 0x01)
save(info, "auth_aes256gcm_flipped.der")
info = load("auth_aes256gcm.der")
info["content"]["mac"] = change(info["content"]["mac"].native, 15, 0x01)
save(info, "auth_aes256gcm_tag.der")

# openssl refuses to carry a certificate twice; other producers do not.
info = load("sign_chain.der")
certificates = info["content"]["certificates"]
certificates.append(cms.CertificateChoices.load(certificates[0].dump()))
save(info, "sign_cert_twice.der")

# The ICV length in the GCM parameters is not compared with the mac's own 16 bytes.
info = load("auth_aes256gcm.der")
algorithm = info["content"]["auth_encrypted_content_info"]["content_encryption_algorithm"]
nonce = core.load(algorithm["parameters"].dump())[0].native
algorithm["parameters"] = core.Any.load(core.Sequence(contents=core.OctetString(nonce).dump() + core.Integer(12).dump()).dump())
save(info, "auth_aes256gcm_icv12.der")


def first_signer(name):
    info = load(name)
    return info, info["content"]["signer_infos"][0]


# Signed attributes without messageDigest.
info, signer = first_signer("sign_sha256.der")
signer["signed_attrs"] = cms.CMSAttributes([a for a in signer["signed_attrs"] if a["type"].native != "message_digest"])
save(info, "sign_no_digest.der")

# A SHA-1 signature whose signature algorithm names SHA-256: the digest algorithm decides.
info, signer = first_signer("sign_sha1.der")
signer["signature_algorithm"] = algos.SignedDigestAlgorithm({"algorithm": "sha256_rsa"})
save(info, "sign_sha1_named_sha256.der")

# An algorithm outside the RSA table.
info, signer = first_signer("sign_sha256.der")
signer["signature_algorithm"] = algos.SignedDigestAlgorithm({"algorithm": "sha256_ecdsa"})
save(info, "sign_ecdsa_named.der")

# PSS parameters naming another hash than the digest algorithm.
info, signer = first_signer("sign_pss_32.der")
parameters = signer["signature_algorithm"]["parameters"]
parameters["hash_algorithm"] = algos.DigestAlgorithm({"algorithm": "sha1"})
save(info, "sign_pss_hash_mismatch.der")

# A changed signature value.
info, signer = first_signer("sign_sha256.der")
signer["signature"] = change(signer["signature"].native, 10, 0x01)
save(info, "sign_bad_value.der")


# The streamed signature without its embedded content: a detached signature in BER (openssl writes
# detached signatures in DER only). The signed attributes hold the content's digest, so it still verifies.
def ber_end(data, pos):
    """The end of the BER value at `pos`, indefinite lengths included."""
    pos += 1
    first = data[pos]
    pos += 1
    if first == 0x80:
        while data[pos:pos + 2] != b"\0\0":
            pos = ber_end(data, pos)
        return pos + 2
    if first < 0x80:
        return pos + first
    count = first & 0x7F
    return pos + count + int.from_bytes(data[pos:pos + count], "big")


def ber_children(data, pos):
    """The start of each child of the constructed BER value at `pos`."""
    end = ber_end(data, pos)
    indefinite = data[pos + 1] == 0x80
    pos += 2 if indefinite or data[pos + 1] < 0x80 else 2 + (data[pos + 1] & 0x7F)
    starts = []
    while pos < end and not (indefinite and data[pos:pos + 2] == b"\0\0"):
        starts.append(pos)
        pos = ber_end(data, pos)
    return starts


data = (out / "sign_stream.der").read_bytes()
signed_data = ber_children(data, ber_children(data, 0)[1])[0]
encapsulated = ber_children(data, signed_data)[2]
embedded = ber_children(data, encapsulated)[1]
assert data[encapsulated + 1] == 0x80 and data[embedded] == 0xA0
(out / "sign_stream_detached.der").write_bytes(data[:embedded] + data[ber_end(data, embedded):])

# Two signer infos, one of them with a broken signature value. The normaliser puts them in DER order:
# anna's (2048-bit key, shorter) before carl's (3072-bit). Only the first is judged.
for broken, name in (("carl", "sign_two_second_broken.der"), ("anna", "sign_two_first_broken.der")):
    info = load("sign_two.der")
    for signer in info["content"]["signer_infos"]:
        issuer_serial = signer["sid"].chosen
        if (issuer_serial["serial_number"].native == 101) == (broken == "anna"):
            signer["signature"] = change(signer["signature"].native, 10, 0x01)
    save(info, name)
