#!/usr/bin/python3
"""Checks that each file is DER: asn1crypto reads it as a CMS ContentInfo with nothing left over, and a
walk of its own finds only definite lengths in shortest form, no constructed string types and every SET
(and SignedData certificates field) in ascending order without repeats. Prints one line per file that
fails; exits 1 if any does."""
import sys

from asn1crypto import cms

STRINGS = {0x03, 0x04, 0x0C, 0x12, 0x13, 0x14, 0x16, 0x1A, 0x1E}


def header(data, pos):
    tag = data[pos]
    pos += 1
    if tag & 0x1F == 0x1F:
        while data[pos] & 0x80:
            pos += 1
        pos += 1
    first = data[pos]
    pos += 1
    if first == 0x80:
        raise ValueError("indefinite length")
    if first < 0x80:
        return tag, pos, first
    count = first & 0x7F
    length = int.from_bytes(data[pos:pos + count], "big")
    if data[pos] == 0 or length < 0x80:
        raise ValueError("length not in shortest form")
    return tag, pos + count, length


def walk(data, start, end):
    """The encodings of the values in data[start:end], checked recursively."""
    elements = []
    pos = start
    while pos < end:
        tag, content, length = header(data, pos)
        stop = content + length
        if stop > end:
            raise ValueError("length beyond its parent")
        if tag & 0x20:
            if tag & 0xC0 == 0 and tag & 0x1F in STRINGS:
                raise ValueError("constructed string")
            children = walk(data, content, stop)
            if tag == 0x31 or (tag == 0xA0 and is_signed_data_certificates(data, start, end, pos)):
                if children != sorted(set(children)) :
                    raise ValueError("SET not in DER order at %d" % pos)
        elements.append(data[pos:stop])
        pos = stop
    return elements


def is_signed_data_certificates(data, start, end, at):
    """True when the [0] at `at` is the fourth value of a SEQUENCE that starts INTEGER, SET, SEQUENCE."""
    tags = []
    pos = start
    while pos < end and len(tags) < 4:
        tag, content, length = header(data, pos)
        tags.append((tag, pos))
        pos = content + length
    return len(tags) == 4 and [t for t, _ in tags[:3]] == [0x02, 0x31, 0x30] and tags[3][1] == at


failed = False
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    try:
        info = cms.ContentInfo.load(data, strict=True)
        info.native  # parses every field
        walk(data, 0, len(data))
    except Exception as error:  # noqa: BLE001 - any failure is reported for the file
        print("%s: %s" % (path, error))
        failed = True
sys.exit(1 if failed else 0)
