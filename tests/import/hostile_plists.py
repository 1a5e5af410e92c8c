#!/usr/bin/env python3
"""Writes hostile property lists into the folder given: deep nesting, shared references that expand far
beyond the file's size, and many references. plistlib writes what it can; the deep binary one is written
by hand, since plistlib's writer recurses once per level."""
import plistlib
import struct
import sys
from pathlib import Path

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)


def deep_binary(levels):
    # Object i is an array holding object i+1; the last one is empty. References and offsets are 4 bytes.
    body = bytearray(b"bplist00")
    offsets = []
    for i in range(levels):
        offsets.append(len(body))
        body += b"\xa1" + struct.pack(">I", i + 1)
    offsets.append(len(body))
    body += b"\xa0"
    table = len(body)
    for o in offsets:
        body += struct.pack(">I", o)
    body += b"\0" * 6 + bytes([4, 4]) + struct.pack(">QQQ", len(offsets), 0, table)
    return bytes(body)


def shared(levels, width):
    value = []
    for _ in range(levels):
        value = [value] * width
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


(out / "deep-binary.plist").write_bytes(deep_binary(100000))
(out / "deep-xml.plist").write_text('<?xml version="1.0"?><plist>' + "<array>" * 200000 + "</array>" * 200000 + "</plist>")
(out / "deeper-xml.plist").write_text("<plist>" + "<array>" * 1000000 + "</array>" * 1000000 + "</plist>")
(out / "shared-2-40.plist").write_bytes(shared(40, 2))
(out / "shared-14-10.plist").write_bytes(shared(10, 14))
(out / "many-references.plist").write_bytes(plistlib.dumps(["x"] * 1000000, fmt=plistlib.FMT_BINARY))
