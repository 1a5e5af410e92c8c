#!/usr/bin/python3
"""Lays out a test home below the folder given: an Outlook signature folder under appdata/, Thunderbird
profiles and Apple Mail data under home/, each file in the format its program writes."""
import os
import plistlib
import sys

root = sys.argv[1]
appdata = os.path.join(root, "appdata")
home = os.path.join(root, "home")


def put(path, data, mode="wb"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


# ---- Outlook: one .htm per signature, its pictures in a "<name>_files" folder beside it ----
sig = os.path.join(appdata, "Microsoft", "Signatures")
put(os.path.join(sig, "A.htm"),
    b'<html><head><meta charset="utf-8"></head><BODY lang=DE>\n<p>Anna</p>'
    b'<img src="A_files/image001.png"><img src="../outside.png"><img src="A_files/link.png">'
    b"<img src='A_files/image001.png'>\n</body></html>")
put(os.path.join(sig, "A_files", "image001.png"), b"\x89PNG\r\n\x1a\n-png")
put(os.path.join(appdata, "outside.png"), b"outside")
os.symlink(os.path.join(appdata, "outside.png"), os.path.join(sig, "A_files", "link.png"))
put(os.path.join(sig, "b.htm"), "\ufeff<html><body>\r\nCaf\u00e9 b\r\n</body></html>".encode("utf-16-le"))
put(os.path.join(sig, "c.HTM"), b"<body>Caf\xe9 c</body>")
put(os.path.join(sig, "Big.htm"), b'<body><img src="Big_files/huge.png"><img src="My%20Sig_files/Logo.GIF"></body>')
put(os.path.join(sig, "Big_files", "huge.png"), b"\0" * 307201)
put(os.path.join(sig, "My Sig_files", "Logo.GIF"), b"GIF89a")
put(os.path.join(sig, "work.txt"), b"not a signature")
put(os.path.join(sig, "notes.html"), b"<body>four letters</body>")

# ---- Thunderbird: prefs.js user_pref lines (JavaScript string escapes), msgFilterRules.dat per account ----
PREFS_HEAD = '// Mozilla User Preferences\n\n'
mac_profile = os.path.join(home, "Library", "Thunderbird", "Profiles", "ab12.default")
put(os.path.join(mac_profile, "prefs.js"), PREFS_HEAD + "\n".join([
    'user_pref("mail.identity.id1.htmlSigText", "Gruss\\nAnna & Co");',
    'user_pref("mail.identity.id1.useremail", "anna@example.org");',
    'user_pref("mail.identity.id2.htmlSigFormat", true);',
    'user_pref("mail.identity.id2.htmlSigText", "<b>Hi</b> \\"du\\"\\nC:\\\\neu");',
    'user_pref("mail.identity.id3.htmlSigText", "   ");',
    'user_pref("mailnews.tags.$label1.color", "#FF0000");',
    'user_pref("mailnews.tags.$label1.tag", "Wichtig");',
    'user_pref("mailnews.tags.todo.tag", "Zu tun");',
    'user_pref("mail.server.server1.hostname", "imap.example");',
]) + "\n", "w")
put(os.path.join(mac_profile, "ImapMail", "imap.example", "msgFilterRules.dat"), "\n".join([
    'version="9"',
    'logging="no"',
    'name="Rechnungen"',
    'enabled="no"',
    'type="17"',
    'action="Move to folder"',
    'actionValue="imap://anna%40example.org@imap.example/INBOX/Rechnungen"',
    'condition="OR (subject,contains,Rechnung) OR (from,is,billing@shop.example)"',
    'name="Teilweise"',
    'enabled="yes"',
    'type="1"',
    'action="Copy to folder"',
    'actionValue="mailbox://nobody@Local%20Folders/Archiv%202024"',
    'action="Mark read"',
    'condition="AND (subject,doesn\'t contain,x) AND (body,contains,\\"a, (b)\\")"',
    'name="Verworfen"',
    'enabled="yes"',
    'type="1"',
    'action="Delete"',
    'condition="AND (subject,doesn\'t contain,spam)"',
]) + "\n", "w")

linux = os.path.join(home, ".thunderbird")
put(os.path.join(linux, "profiles.ini"),
    "[Profile0]\nName=work\nIsRelative=1\nPath=xy34.work\n\n[Profile1]\nName=leer\nIsRelative=1\nPath=zz99.leer\n", "w")
work = os.path.join(linux, "xy34.work")
put(os.path.join(work, "prefs.js"), PREFS_HEAD +
    'user_pref("mailnews.tags.$label2.color", "#00FF00");\nuser_pref("mailnews.tags.$label2.tag", "Privat");\n', "w")
# A named pipe where a filter file belongs: the scan must neither wait for a writer nor fail.
os.makedirs(os.path.join(work, "Mail", "Local Folders"))
os.mkfifo(os.path.join(work, "Mail", "Local Folders", "msgFilterRules.dat"))
put(os.path.join(linux, "zz99.leer", "prefs.js"), PREFS_HEAD + 'user_pref("browser.startup.page", 1);\n', "w")

# ---- Apple Mail: Library/Mail/V<n>/MailData with property lists and .mailsignature messages ----
mail = os.path.join(home, "Library", "Mail")
os.makedirs(os.path.join(mail, "V8"))
newest_by_number = os.path.join(mail, "V10", "MailData")
put(os.path.join(newest_by_number, "SyncedRules.plist"),
    plistlib.dumps([{"RuleName": "aus V10", "Criteria": [{"Header": "Subject", "Expression": "x"}], "MarkRead": True}],
                   fmt=plistlib.FMT_BINARY))
data = os.path.join(mail, "V9", "MailData")
rules = {"rules": [
    {"Active": True,
     "Criteria": [{"Header": "Subject", "Expression": "Rechnung", "Qualifier": "Contains"},
                  {"Header": "Account", "Expression": "acct-1"}],
     "MarkRead": True, "ShouldTransferMessage": True,
     "MailboxURL": "imap://anna@imap.example/INBOX/Archiv%202024", "StopEvaluatingRules": True},
    {"RuleName": "Nur Kopf", "Active": True, "AllCriteriaMustBeSatisfied": True,
     "Criteria": [{"Header": "From", "Expression": ""}], "Deletes": True},
    {"RuleName": "Markieren", "AllCriteriaMustBeSatisfied": True,
     "Criteria": [{"Header": "AnyRecipient", "Expression": "team@example.org"}, "kein Kriterium"],
     "MarkFlagged": True, "ShouldTransferMessage": True},
    "keine Regel",
]}
put(os.path.join(data, "SyncedRules.plist"), plistlib.dumps(rules, fmt=plistlib.FMT_BINARY))
put(os.path.join(data, "Signatures", "AllSignatures.plist"), plistlib.dumps([
    {"SignatureUniqueId": "SIG-1", "SignatureName": "Privat", "SignatureIsRich": True},
    {"SignatureUniqueId": "SIG-2"},
    {"SignatureName": "ohne Kennung"},
    {"SignatureUniqueId": "SIG-3", "SignatureName": "ohne Datei"},
    {"SignatureUniqueId": "../evil", "SignatureName": "ausserhalb"},
], fmt=plistlib.FMT_XML))
# A message file outside the signature folder that a unique id written as a path would reach.
put(os.path.join(data, "evil.mailsignature"), b"Content-Type: text/plain\r\n\r\nnot a signature")
put(os.path.join(data, "Signatures", "SIG-1.mailsignature"),
    b"Content-Transfer-Encoding: 7bit\r\nContent-Type: text/html;\r\n\tcharset=us-ascii\r\n"
    b"Message-Id: <SIG-1@example>\r\nMime-Version: 1.0\r\n\r\n"
    b"<html><body style=\"word-wrap: break-word;\">\r\n<b>Anna</b>\r\n</body></html>")
put(os.path.join(data, "Signatures", "SIG-2.mailsignature"),
    b"Content-Transfer-Encoding: 7bit\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n"
    b"Mime-Version: 1.0\r\n\r\nAnna\r\nBerlin <Mitte>")
