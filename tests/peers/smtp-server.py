#!/usr/bin/python3
"""A throw-away SMTP submission server for tests: STARTTLS required before AUTH, AUTH PLAIN and
LOGIN for alice@example.test / secret1, each message written to OUT/N.eml with its envelope in
OUT/N.json. Usage: smtp-server.py PORT CERT KEY OUT"""
import asyncio
import json
import os
import signal
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
os.makedirs(out, exist_ok=True)
USERS = {b"alice@example.test": b"secret1"}


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and USERS.get(auth_data.login) == auth_data.password:
        return AuthResult(success=True, auth_data=auth_data.login.decode())
    return AuthResult(success=False, handled=False)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(out, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".json", "w") as f:
            json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                       "user": session.auth_data if session.authenticated else None,
                       "tls": session.ssl is not None}, f)
        return "250 Queued as %d" % self.count


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
controller = Controller(Handler(), hostname="127.0.0.1", port=port, tls_context=context,
                        require_starttls=True, auth_require_tls=True, authenticator=authenticator,
                        decode_data=False, server_hostname="127.0.0.1")
controller.start()
print("listening", port, flush=True)
signal.sigwait({signal.SIGTERM, signal.SIGINT})
controller.stop()
