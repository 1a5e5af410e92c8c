#!/usr/bin/env python3
"""Writes the Outlook item file fixtures of the desktop tests: compound files (version 3, 512-byte
sectors, small streams in the mini stream) holding the property streams of a message, its recipients and
attachments, and a few damaged ones. Run it from anywhere; it writes into msg/ beside itself."""
import argparse
import os
import random
import struct
import sys

FREE, END, FATSECT, DIFSECT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF


def utf16(text):
    # Lone surrogates pass: a hostile file's names may hold them.
    return text.encode("utf-16-le", "surrogatepass")


def sorted_names(names):
    # The directory's own order: shorter names first, then by upper-case name.
    return sorted(names, key=lambda n: (len(n), n.upper()))


class Cfb:
    """A tree of storages (dicts) and streams (bytes) turned into compound file bytes.

    siblings: how each storage's children are linked: "right" (a chain through the right links, a
    valid if unbalanced tree), "left" (the same through the left links) or "balanced".
    scatter: a seed; the directory entries and the sectors (also those of the mini stream, the
    allocation tables and the DIFAT) are then placed in an order drawn from it, so every chain jumps
    about the file."""

    def __init__(self, tree, version=3, siblings="right", scatter=None):
        self.tree = tree
        self.version = version
        self.siblings = siblings
        self.rng = random.Random(scatter) if scatter is not None else None

    def link(self, entries, index, ids):
        if not ids:
            return
        if self.siblings == "right":
            entries[index]["child"] = ids[0]
            for a, b in zip(ids, ids[1:]):
                entries[a]["right"] = b
        elif self.siblings == "left":
            entries[index]["child"] = ids[-1]
            for a, b in zip(ids, ids[1:]):
                entries[b]["left"] = a
        else:
            def subtree(lo, hi):
                if lo >= hi:
                    return NOSTREAM
                mid = (lo + hi) // 2
                entries[ids[mid]]["left"] = subtree(lo, mid)
                entries[ids[mid]]["right"] = subtree(mid + 1, hi)
                return ids[mid]
            entries[index]["child"] = subtree(0, len(ids))

    def build(self, hook=None):
        SECT = 512 if self.version == 3 else 4096
        PER = SECT // 4
        entries = []

        def add(name, node, etype):
            index = len(entries)
            entries.append({"name": name, "type": etype, "node": node, "left": NOSTREAM, "right": NOSTREAM,
                            "child": NOSTREAM, "start": END, "size": 0})
            if isinstance(node, dict):
                ids = [add(n, node[n], 1 if isinstance(node[n], dict) else 2) for n in sorted_names(node)]
                self.link(entries, index, ids)
            return index

        add("Root Entry", self.tree, 5)
        if self.rng:
            # Entries in a drawn order, the root staying first; the links follow them.
            new_id = [0] + [i + 1 for i in self.rng.sample(range(len(entries) - 1), len(entries) - 1)]
            moved = [None] * len(entries)
            for old, e in enumerate(entries):
                for key in ("left", "right", "child"):
                    if e[key] != NOSTREAM:
                        e[key] = new_id[e[key]]
                moved[new_id[old]] = e
            entries = moved

        # Mini stream: each small stream's mini sectors, in order or drawn.
        small = [(i, e["node"]) for i, e in enumerate(entries) if e["type"] == 2 and 0 < len(e["node"]) < 4096]
        mini_count = sum((len(d) + 63) // 64 for _, d in small)
        mini_slots = list(range(mini_count))
        if self.rng:
            self.rng.shuffle(mini_slots)
        mini = bytearray(64 * mini_count)
        minifat = [FREE] * mini_count
        taken = 0
        for i, data in small:
            count = (len(data) + 63) // 64
            slots = mini_slots[taken:taken + count]
            taken += count
            entries[i]["start"] = slots[0]
            for a, b in zip(slots, slots[1:] + [END]):
                minifat[a] = b
            for k, slot in enumerate(slots):
                piece = data[64 * k:64 * (k + 1)]
                mini[64 * slot:64 * slot + len(piece)] = piece
        for e in entries:
            if e["type"] == 2:
                e["size"] = len(e["node"])

        def pad(data):
            return bytes(data) + b"\0" * ((-len(data)) % SECT)

        def entry_bytes(e):
            name = utf16(e["name"]) + b"\0\0"
            raw = name + b"\0" * (64 - len(name))
            raw += struct.pack("<HBBIII", len(name), e["type"], 1, e["left"], e["right"], e["child"])
            raw += b"\0" * 16 + b"\0" * 4 + b"\0" * 16
            raw += struct.pack("<IQ", e["start"], e["size"])
            return raw

        dir_sectors = (len(entries) * 128 + SECT - 1) // SECT
        blocks = [("dir", dir_sectors)]  # (what, sector count); the directory's bytes come last
        if minifat:
            minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
            minifat_block = pad(minifat_bytes + b"\xff" * ((-len(minifat_bytes)) % SECT))
            blocks.append(("minifat", len(minifat_block) // SECT))
            blocks.append(("mini", len(pad(mini)) // SECT))
        big = [(i, e["node"]) for i, e in enumerate(entries) if e["type"] == 2 and len(e["node"]) >= 4096]
        for i, data in big:
            blocks.append((i, len(pad(data)) // SECT))
        content = sum(n for _, n in blocks)
        fat_sectors, difat_sectors = 1, 0
        while True:
            difat_sectors = max(0, -(-(fat_sectors - 109) // (PER - 1)))
            if fat_sectors * PER >= content + fat_sectors + difat_sectors:
                break
            fat_sectors += 1
        total = fat_sectors + difat_sectors + content
        # Where each sector lies: the allocation table first, then its DIFAT, then the content, unless drawn.
        places = list(range(total))
        if self.rng:
            self.rng.shuffle(places)
        fat_at = places[:fat_sectors]
        difat_at = places[fat_sectors:fat_sectors + difat_sectors]
        fat = [FREE] * (fat_sectors * PER)
        for s in fat_at:
            fat[s] = FATSECT
        for s in difat_at:
            fat[s] = DIFSECT
        starts, block_at = {}, {}
        taken = fat_sectors + difat_sectors
        for what, n in blocks:
            at = places[taken:taken + n]
            taken += n
            block_at[what] = at
            starts[what] = at[0]
            for a, b in zip(at, at[1:] + [END]):
                fat[a] = b
        entries[0]["start"] = starts["mini"] if minifat else END
        entries[0]["size"] = len(mini)
        for i, data in big:
            entries[i]["start"] = starts[i]
        if hook:
            hook(entries, fat, minifat, starts)

        directory = b"".join(entry_bytes(e) for e in entries)
        directory += (b"\0" * 64 + struct.pack("<HBBIII", 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM) + b"\0" * 48) * (
            (dir_sectors * SECT - len(directory)) // 128)
        sectors = [None] * total

        def put(at, data):
            for k, s in enumerate(at):
                sectors[s] = data[SECT * k:SECT * (k + 1)]

        put(fat_at, b"".join(struct.pack("<I", v) for v in fat))
        put(block_at["dir"], directory)
        if minifat:
            put(block_at["minifat"], pad(b"".join(struct.pack("<I", v) for v in minifat) +
                                         b"\xff" * ((-len(minifat) * 4) % SECT)))
            put(block_at["mini"], pad(mini))
        for i, data in big:
            put(block_at[i], pad(data))
        # The DIFAT: the allocation table's sectors past the 109 of the header, a chain of its own.
        rest = fat_at[109:]
        for k, s in enumerate(difat_at):
            part = rest[(PER - 1) * k:(PER - 1) * (k + 1)]
            part = part + [FREE] * (PER - 1 - len(part))
            link = difat_at[k + 1] if k + 1 < len(difat_at) else END
            sectors[s] = b"".join(struct.pack("<I", v) for v in part + [link])
        body = b"".join(sectors)
        header = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 16
        header += struct.pack("<HHHHH", 0x3E, self.version, 0xFFFE, 9 if SECT == 512 else 12, 6) + b"\0" * 6
        header += struct.pack("<IIIIIIIII", dir_sectors if SECT == 4096 else 0, fat_sectors, starts["dir"], 0, 4096,
                              starts["minifat"] if minifat else END, len(block_at["minifat"]) if minifat else 0,
                              difat_at[0] if difat_at else END, difat_sectors)
        difat = fat_at[:109] + [FREE] * (109 - min(fat_sectors, 109))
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


def many_recipients(count, regular_every=0):
    """A message to `count` recipients (to, cc and blind copy in turn), each with the streams a mail
    program writes for one: names, addresses, keys. With regular_every k, every k-th recipient's display
    name is padded to 4096 bytes, so it lies in regular sectors instead of the mini stream."""
    recips = [("Empfänger Nummer %d" % i, "empfaenger.%d@example.test" % i, 1 + i % 3) for i in range(count)]
    root = message("Rundschreiben", ("Anna Beispiel", "anna@example.test"), recips, [], text="Hallo alle,\r\n")
    for i, (name, email, _) in enumerate(recips):
        node = root["__recip_version1.0_#%08X" % i]
        node.update(text_prop("5FF6", name))
        node.update(bin_prop("0FFF", b"\0" * 4 + bytes(range(16)) + utf16(email) + b"\0\0"))
        node.update(bin_prop("300B", b"SMTP:" + email.upper().encode() + b"\0"))
        node.update(bin_prop("0FF9", struct.pack("<I", i) + bytes(12)))
        if regular_every and i % regular_every == 0:
            key = "__substg1.0_3001001F"
            node[key] = node[key] + b"\0" * (4096 - len(node[key]))
    return root


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--recipients", type=int, help="write one message to that many recipients to --out")
    parser.add_argument("--out")
    parser.add_argument("--siblings", choices=["right", "left", "balanced"], default="right")
    parser.add_argument("--scatter", type=int, help="seed for placing entries and sectors in a drawn order")
    parser.add_argument("--regular-every", type=int, default=0)
    parser.add_argument("--version", type=int, choices=[3, 4], default=3)
    args = parser.parse_args()
    if args.recipients is not None:
        data = Cfb(many_recipients(args.recipients, args.regular_every), args.version, args.siblings,
                   args.scatter).build()
        with open(args.out, "wb") as f:
            f.write(data)
        return 0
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

    def renamed(names):
        def hook(entries, fat, minifat, starts):
            for e in entries:
                e["name"] = names.get(e["name"], e["name"])
        return hook

    # Two children of one storage that one path names: the same name (an attachment storage named as the
    # recipient beside it, which a listing by name would read twice), names apart only in ASCII case, and
    # names apart only in a lone surrogate, which reads as U+FFFD either way.
    same_name = renamed({"__attach_version1.0_#00000000": "__recip_version1.0_#00000000"})
    same_but_case = renamed({"__substg1.0_1000001F": "__substg1.0_0037001f"})
    same_decoded = renamed({"__substg1.0_0037001F": "x\ud800", "__substg1.0_1000001F": "x\udbff"})

    for name, hook in [("fat_loop", fat_loop), ("fat_past_end", fat_past_end), ("dir_loop", dir_loop),
                       ("huge_size", huge_size), ("mini_loop", mini_loop), ("shared_sector", shared),
                       ("same_name", same_name), ("same_but_case", same_but_case), ("same_decoded", same_decoded)]:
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
