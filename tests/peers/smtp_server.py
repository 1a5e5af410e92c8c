# An SMTP submission server for the bridge's tests (aiosmtpd): implicit TLS on 465, STARTTLS on 587 and
# a server without TLS on 2525 (it answers STARTTLS with 454) of the given address, AUTH PLAIN against one user, RCPT refused for addresses that begin with
# "refuse". Every accepted sign-in and message goes as one JSON line to the record file; "ready" on
# standard output once both listen; it stops when standard input closes. With --hold mail:N (the N-th
# MAIL FROM, before answering it) or --hold data:N (the N-th message, recorded but not yet answered) it
# writes "held" once it got there and waits for a "release" line on standard input.
import argparse, asyncio, base64, json, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

p = argparse.ArgumentParser()
p.add_argument("--host"); p.add_argument("--cert"); p.add_argument("--key")
p.add_argument("--user"); p.add_argument("--password"); p.add_argument("--record")
p.add_argument("--hold", default="")
a = p.parse_args()
hold_stage, _, hold_count = a.hold.partition(":")
seen = {"mail": 0, "data": 0}
released = None  # the asyncio event of the loop that held, once one did

async def maybe_hold(stage):
    global released
    seen[stage] += 1
    if stage != hold_stage or seen[stage] != int(hold_count or "1"):
        return
    released = asyncio.Event()
    held_loop[0] = asyncio.get_running_loop()
    print("held", flush=True)
    await released.wait()

held_loop = [None]

def record(entry):
    with open(a.record, "a") as f:
        f.write(json.dumps(entry) + "\n")

def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        login, password = auth_data.login.decode(), auth_data.password.decode()
        if login == a.user and password == a.password:
            record({"auth": [mechanism, login, password]})
            return AuthResult(success=True)
    return AuthResult(success=False, handled=False)

class Handler:
    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await maybe_hold("mail")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 5.1.1 Empfaenger unbekannt"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "data": base64.b64encode(envelope.original_content).decode()})
        await maybe_hold("data")
        return "250 2.0.0 accepted"

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(a.cert, a.key)
common = dict(authenticator=authenticator, auth_required=True, decode_data=False)
implicit = Controller(Handler(), hostname=a.host, port=465, ssl_context=ctx, server_hostname=a.host, auth_require_tls=False, **common)
starttls = Controller(Handler(), hostname=a.host, port=587, tls_context=ctx, require_starttls=True, auth_require_tls=True, **common)
plain = Controller(Handler(), hostname=a.host, port=2525, auth_require_tls=False, **common)
implicit.start()
starttls.start()
plain.start()
print("ready", flush=True)
for line in sys.stdin:
    if line.strip() == "release" and held_loop[0] is not None:
        held_loop[0].call_soon_threadsafe(released.set)
plain.stop()
starttls.stop()
implicit.stop()
