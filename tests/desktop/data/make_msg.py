#!/usr/bin/env python3
"""Writes the Outlook item file fixtures of the desktop tests: compound files (version 3, 512-byte
sectors, small streams in the mini stream) holding the property streams of a message, its recipients and
attachments, and a few damaged ones. Run it from anywhere; it writes into msg/ beside itself."""
import os
import struct
import sys

FREE, END, FATSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF


def utf16(text):
    return text.encode("utf-16-le")


def sorted_names(names):
    # The directory's own order: shorter names first, then by upper-case name.
    return sorted(names, key=lambda n: (len(n), n.upper()))


class Cfb:
    """A tree of storages (dicts) and streams (bytes) turned into compound file bytes."""

    def __init__(self, tree, version=3):
        self.tree = tree
        self.version = version

    def build(self, hook=None):
        SECT = 512 if self.version == 3 else 4096
        entries = []

        def add(name, node, etype):
            index = len(entries)
            entries.append({"name": name, "type": etype, "node": node, "left": NOSTREAM, "right": NOSTREAM,
                            "child": NOSTREAM, "start": END, "size": 0})
            if isinstance(node, dict):
                ids = [add(n, node[n], 1 if isinstance(node[n], dict) else 2) for n in sorted_names(node)]
                # A chain through the right siblings is a valid (if unbalanced) tree.
                if ids:
                    entries[index]["child"] = ids[0]
                    for a, b in zip(ids, ids[1:]):
                        entries[a]["right"] = b
            return index

        add("Root Entry", self.tree, 5)
        mini = bytearray()
        minifat = []
        big = []  # (entry index, data)
        for i, e in enumerate(entries):
            if e["type"] != 2:
                continue
            data = e["node"]
            e["size"] = len(data)
            if len(data) == 0:
                continue
            if len(data) < 4096:
                first = len(mini) // 64
                count = (len(data) + 63) // 64
                e["start"] = first
                minifat.extend(range(first + 1, first + count))
                minifat.append(END)
                mini += data + b"\0" * (count * 64 - len(data))
            else:
                big.append((i, data))

        def pad(data):
            return bytes(data) + b"\0" * ((-len(data)) % SECT)

        minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
        blocks = []  # (what, data)
        dir_count = len(entries)
        blocks.append(("dir", None))
        if minifat:
            blocks.append(("minifat", pad(minifat_bytes + b"\xff" * ((-len(minifat_bytes)) % SECT))))
            blocks.append(("mini", pad(mini)))
        for i, data in big:
            blocks.append((i, pad(data)))
        dir_sectors = (dir_count * 128 + SECT - 1) // SECT
        content = dir_sectors + sum(len(d) // SECT for w, d in blocks if w != "dir")
        fat_sectors = 1
        while fat_sectors * (SECT // 4) < content + fat_sectors:
            fat_sectors += 1
        assert fat_sectors <= 109
        fat = [FATSECT] * fat_sectors
        starts = {}
        for what, data in blocks:
            n = dir_sectors if what == "dir" else len(data) // SECT
            starts[what] = len(fat)
            fat.extend(range(len(fat) + 1, len(fat) + n))
            fat.append(END)
        fat.extend([FREE] * (fat_sectors * (SECT // 4) - len(fat)))
        entries[0]["start"] = starts["mini"] if minifat else END
        entries[0]["size"] = len(mini)
        for i, data in big:
            entries[i]["start"] = starts[i]
        if hook:
            hook(entries, fat, minifat, starts)

        def entry_bytes(e):
            name = utf16(e["name"]) + b"\0\0"
            raw = name + b"\0" * (64 - len(name))
            raw += struct.pack("<HBBIII", len(name), e["type"], 1, e["left"], e["right"], e["child"])
            raw += b"\0" * 16 + b"\0" * 4 + b"\0" * 16
            raw += struct.pack("<IQ", e["start"], e["size"])
            return raw

        directory = b"".join(entry_bytes(e) for e in entries)
        directory += (b"\0" * 64 + struct.pack("<HBBIII", 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM) + b"\0" * 48) * (
            (dir_sectors * SECT - len(directory)) // 128)
        minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
        body = b"".join(struct.pack("<I", v) for v in fat)
        for what, data in blocks:
            if what == "dir":
                body += directory
            elif what == "minifat":
                body += pad(minifat_bytes + b"\xff" * ((-len(minifat_bytes)) % SECT))
            else:
                body += data
        header = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16
        header += struct.pack("<HHHHH", 0x3E, self.version, 0xFFFE, 9 if SECT == 512 else 12, 6) + b"\0" * 6
        header += struct.pack("<IIIIIIIII", dir_sectors if SECT == 4096 else 0, fat_sectors, starts["dir"], 0, 4096,
                              starts["minifat"] if minifat else END, 1 if minifat else 0, END, 0)
        difat = list(range(fat_sectors)) + [FREE] * (109 - fat_sectors)
        header += b"".join(struct.pack("<I", v) for v in difat)
        assert len(header) == 512
        return header + b"\0" * (SECT - 512) + body


def text_prop(tag, text):
    return {"__substg1.0_%s001F" % tag: utf16(text)}


def bin_prop(tag, data):
    return {"__substg1.0_%s0102" % tag: data}


def fixed_props(header, records):
    return {"__properties_version1.0": b"\0" * header + b"".join(
        struct.pack("<IIQ", tag, 6, value) for tag, value in records)}


def recipient(name, email, kind):
    node = {}
    node.update(text_prop("3001", name))
    node.update(text_prop("39FE", email))
    node.update(text_prop("3002", "SMTP"))
    node.update(text_prop("3003", email))
    node.update(fixed_props(8, [] if kind is None else [(0x0C150003, kind)]))
    return node


def attachment(data, long_name=None, short_name=None, mime=None):
    node = {"__substg1.0_37010102": data} if data is not None else {}
    if long_name:
        node.update(text_prop("3707", long_name))
    if short_name:
        node.update(text_prop("3704", short_name))
    if mime:
        node.update(text_prop("370E", mime))
    node.update(fixed_props(8, []))
    return node


def message(subject, sender, recips, attachments, text=None, html=None, html_text=None, cpid=None, extra=None):
    root = {}
    root.update(text_prop("0037", subject))
    root.update(text_prop("0C1A", sender[0]))
    root.update(text_prop("0C1F", sender[1]))
    root.update(text_prop("5D01", sender[1]))
    root.update(text_prop("0C1E", "SMTP"))
    if text is not None:
        root.update(text_prop("1000", text))
    if html is not None:
        root.update(bin_prop("1013", html.encode("utf-8")))
    if html_text is not None:
        root.update(text_prop("1013", html_text))
    # The display lists by which other readers tell To from Cc.
    root.update(text_prop("0E04", "; ".join(r[0] for r in recips if r[2] in (1, None))))
    root.update(text_prop("0E03", "; ".join(r[0] for r in recips if r[2] == 2)))
    for i, r in enumerate(recips):
        root["__recip_version1.0_#%08X" % i] = recipient(*r)
    for i, a in enumerate(attachments):
        root["__attach_version1.0_#%08X" % i] = a
    root.update(fixed_props(32, [] if cpid is None else [(0x3FDE0003, cpid)]))
    if extra:
        root.update(extra)
    return root


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "msg")
    os.makedirs(out, exist_ok=True)
    pdf = bytes(range(256)) * 24  # 6144 bytes: regular sectors
    files = {}
    plain = message(
        "Quartalsbericht für März", ("Anna Beispiel", "anna@example.test"),
        [("Bert Empfänger", "bert@example.test", 1), ("Carla Kopie", "carla@example.test", 2),
         ("Dora Blind", "dora@example.test", 3), ("Emil Ohnetyp", "emil@example.test", None)],
        [attachment(b"Zeile eins\r\nZeile zwei\r\n", long_name="notiz.txt", mime="text/plain"),
         attachment(pdf, short_name="BERICHT.PDF", mime="application/pdf"),
         attachment(None, long_name="fehlt.bin")],
        text="Hallo Bert,\r\nanbei der Bericht.\r\n",
        html="<html><body><p>Hallo Bert,</p><p>anbei der Bericht.</p></body></html>")
    files["plain.msg"] = Cfb(plain).build()
    # 8-bit texts that are not UTF-8: the file's code page tells how to read them.
    cp_root = message("x", ("Жанна", "zhanna@example.test"), [("Олег", "oleg@example.test", 1)], [], cpid=1251)
    for tag in ("0037", "1000", "0C1A"):
        cp_root.pop("__substg1.0_%s001F" % tag, None)
    cp_root["__substg1.0_0037001E"] = "Привет из Москвы".encode("cp1251")
    cp_root["__substg1.0_1000001E"] = "Добрый день!\r\n".encode("cp1251") + b"\0\0"
    cp_root["__substg1.0_0C1A001E"] = "Жанна".encode("cp1251")
    files["codepage.msg"] = Cfb(cp_root).build()
    files["html_only.msg"] = Cfb(message(
        "Nur HTML", ("", ""), [("Fritz", "fritz@example.test", 1)],
        [attachment(b"\x89PNG\r\n\x1a\n" + b"\0" * 40, mime="image/png")],
        html_text="<p>Nur <b>HTML</b></p>\0\0")).build()

    # Attachment names that would lead out of a folder or hide their extension.
    files["hostile_names.msg"] = Cfb(message(
        "Namen", ("A", "a@example.test"), [],
        [attachment(b"1", long_name="a\0b.txt"), attachment(b"2", long_name="rechnung\u202efdp.exe"),
         attachment(b"3", long_name="ordner/x.txt"), attachment(b"4", long_name="../../x")])).build()

    # Both forms of the HTML body: the binary one counts.
    both = message("Zweimal HTML", ("A", "a@example.test"), [], [], html="<p>binär</p>", html_text="<p>Text</p>")
    files["both_html.msg"] = Cfb(both).build()
    # The same message as plain.msg in a version 4 file (4096-byte sectors).
    files["version4.msg"] = Cfb(plain, 4).build()

    # Damaged files, each made from a sound one with one fault.
    sound = message("Defekt", ("A", "a@example.test"), [("B", "b@example.test", 1)],
                    [attachment(pdf, long_name="gross.bin")], text="kurz")

    def fat_loop(entries, fat, minifat, starts):
        big = [e for e in entries if e["size"] >= 4096][0]
        fat[big["start"] + 3] = big["start"]  # back to its first sector

    def fat_past_end(entries, fat, minifat, starts):
        big = [e for e in entries if e["size"] >= 4096][0]
        fat[big["start"] + 2] = 100000

    def dir_loop(entries, fat, minifat, starts):
        last = max(i for i, e in enumerate(entries) if e["right"] == NOSTREAM and e["type"] == 2)
        entries[last]["right"] = entries[0]["child"]

    def huge_size(entries, fat, minifat, starts):
        big = [e for e in entries if e["size"] >= 4096][0]
        big["size"] = 1 << 31

    def mini_loop(entries, fat, minifat, starts):
        text = [e for e in entries if e["name"] == "__substg1.0_1000001F"][0]
        minifat[text["start"]] = text["start"]  # a one-sector loop where the stream needs one more...
        text["size"] = 200

    def shared(entries, fat, minifat, starts):
        streams = [e for e in entries if e["type"] == 2 and 0 < e["size"] < 64]
        streams[1]["start"] = streams[0]["start"]

    for name, hook in [("fat_loop", fat_loop), ("fat_past_end", fat_past_end), ("dir_loop", dir_loop),
                       ("huge_size", huge_size), ("mini_loop", mini_loop), ("shared_sector", shared)]:
        files["bad_%s.msg" % name] = Cfb(sound).build(hook)
    whole = Cfb(sound).build()
    files["bad_truncated.msg"] = whole[: len(whole) - 1500]
    files["sound.msg"] = whole
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
