"""Reads every *.eml file of a folder with Python's email package and prints one JSON object: file name to
what the reader saw (header names, decoded headers and addresses, the part tree with types, parameters,
transfer encodings and decoded content, and every defect the parser noted)."""
import email
import email.header
import email.policy
import email.utils
import json
import pathlib
import sys


def addresses(legacy, name):
    # The legacy parser: the modern one puts a space between adjacent encoded words of a display name,
    # which RFC 2047 says to drop.
    values = legacy.get_all(name)
    if not values:
        return None
    unfolded = [v.replace("\r\n", "").replace("\n", "") for v in values]
    found = [[str(email.header.make_header(email.header.decode_header(n))), a]
             for n, a in email.utils.getaddresses(unfolded) if a]
    return found or None


def text_or_none(msg, name):
    value = msg[name]
    return None if value is None else str(value)


def id_list(msg, name):
    # White space between message ids carries no meaning: one space between them.
    value = msg[name]
    return None if value is None else " ".join(str(value).split())


def defects_of(part):
    found = [type(d).__name__ + ": " + str(d) for d in part.defects]
    for name, value in part.items():
        for d in getattr(value, "defects", ()):
            found.append(name + ": " + type(d).__name__ + ": " + str(d))
    return found


def walk(part, depth, parts, defects):
    defects.extend(defects_of(part))
    cid = part.get("content-id")
    entry = {
        "depth": depth,
        "type": part.get_content_type(),
        "charset": part.get_param("charset"),
        "cte": None if part.get("content-transfer-encoding") is None else str(part.get("content-transfer-encoding")),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "cid": None if cid is None else str(cid).strip().strip("<>"),
    }
    parts.append(entry)
    if part.is_multipart():
        for sub in part.get_payload():
            walk(sub, depth + 1, parts, defects)
        return
    entry["data"] = part.get_payload(decode=True).hex()
    if part.get_content_maintype() == "text" and part.get_param("charset") is not None:
        entry["text"] = part.get_content()


def describe(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    legacy = email.message_from_bytes(raw, policy=email.policy.compat32)
    parts, defects = [], []
    walk(msg, 0, parts, defects)
    return {
        "names": list(msg.keys()),
        "subject": text_or_none(msg, "subject"),
        "from": addresses(legacy, "from"),
        "to": addresses(legacy, "to"),
        "cc": addresses(legacy, "cc"),
        "bcc": addresses(legacy, "bcc"),
        "reply-to": addresses(legacy, "reply-to"),
        "message-id": text_or_none(msg, "message-id"),
        "in-reply-to": id_list(msg, "in-reply-to"),
        "references": id_list(msg, "references"),
        "parts": parts,
        "defects": defects,
    }


def describe_or_error(raw):
    try:
        return describe(raw)
    except Exception as e:  # a message the reader cannot take is a finding, not the end of the run
        return {"error": type(e).__name__ + ": " + str(e)}


def main():
    folder = pathlib.Path(sys.argv[1])
    result = {p.stem: describe_or_error(p.read_bytes()) for p in sorted(folder.glob("*.eml"))}
    json.dump(result, sys.stdout, ensure_ascii=False, sort_keys=True)


main()
