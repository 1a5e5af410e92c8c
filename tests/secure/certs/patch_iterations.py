#!/usr/bin/env python3
"""Rewrites the iteration counts of a DER PKCS#12 file: patch_iterations.py IN OUT OLD NEW mac|encryption.

"mac" changes the count of the MacData only, "encryption" every INTEGER equal to OLD inside the
authenticated safe (the PBES2, PKCS#5 and PKCS#12 parameters of the encrypted data and the shrouded key
bags; OCTET STRINGs that hold DER are rewritten inside) and drops the MacData, so that a reader gets to
the encrypted parts (openssl 3.0 writes a MAC even with -nomac). Lengths are re-encoded; a kept MAC is
not redone, which does not matter to a reader that refuses the count before it derives anything."""
import sys


def read_tlv(data, at):
    tag = data[at]
    at += 1
    length = data[at]
    at += 1
    if length & 0x80:
        n = length & 0x7F
        if n == 0 or n > 4:
            raise ValueError("unsupported length")
        length = int.from_bytes(data[at:at + n], "big")
        at += n
    if at + length > len(data):
        raise ValueError("truncated")
    return tag, data[at:at + length], at + length


def encode(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


def parse_all(data):
    out, at = [], 0
    while at < len(data):
        tag, content, at = read_tlv(data, at)
        out.append((tag, content))
    return out


def integer(value):
    raw = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return raw


def rewrite(data, old, new):
    out = b""
    for tag, content in parse_all(data):
        if tag & 0x20:
            content = rewrite(content, old, new)
        elif tag == 0x02 and int.from_bytes(content, "big", signed=True) == old:
            content = integer(new)
        elif tag == 0x04 and content[:1] == b"\x30":
            try:
                content = rewrite(content, old, new)
            except (ValueError, IndexError):
                pass
        out += encode(tag, content)
    return out


def main():
    src, dst, old, new, what = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    data = open(src, "rb").read()
    [(tag, pfx)] = parse_all(data)
    parts = parse_all(pfx)
    version, auth_safe = parts[0], parts[1]
    rest = parts[2:]
    if what == "mac":
        [(mac_tag, mac_data)] = rest
        digest, salt, _ = parse_all(mac_data)
        rest = [(mac_tag, encode(*digest) + encode(*salt) + encode(0x02, integer(new)))]
    else:
        auth_safe = (auth_safe[0], rewrite(auth_safe[1], old, new))
        rest = []
    body = b"".join(encode(t, c) for t, c in [version, auth_safe] + rest)
    open(dst, "wb").write(encode(tag, body))


main()
