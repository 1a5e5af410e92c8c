#!/usr/bin/env python3
"""Reads a binary OpenPGP key (stdin) and writes it ASCII-armored (stdout) without its user ids and their
certifications: gpg cannot make a key without a user id itself."""
import base64
import sys


def packets(data):
    i = 0
    while i < len(data):
        start, head = i, data[i]
        if head & 0x40:  # new format
            tag = head & 0x3F
            first = data[i + 1]
            if first < 192:
                length, i = first, i + 2
            elif first < 224:
                length, i = ((first - 192) << 8) + data[i + 2] + 192, i + 3
            else:
                length, i = int.from_bytes(data[i + 2:i + 6], "big"), i + 6
        else:
            tag, kind = (head >> 2) & 0x0F, head & 3
            size = {0: 1, 1: 2, 2: 4}[kind]
            length, i = int.from_bytes(data[i + 1:i + 1 + size], "big"), i + 1 + size
        i += length
        yield tag, data[start:i]


def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


kept, dropping = b"", False
for tag, raw in packets(sys.stdin.buffer.read()):
    if tag in (13, 17):  # user id, user attribute
        dropping = True
        continue
    if tag == 2 and dropping:
        continue
    dropping = False
    kept += raw
kind = sys.argv[1] if len(sys.argv) > 1 else "PUBLIC"
text = base64.b64encode(kept).decode()
out = "-----BEGIN PGP %s KEY BLOCK-----\n\n" % kind
out += "\n".join(text[i:i + 64] for i in range(0, len(text), 64))
out += "\n=" + base64.b64encode(crc24(kept).to_bytes(3, "big")).decode() + "\n"
out += "-----END PGP %s KEY BLOCK-----\n" % kind
sys.stdout.write(out)
