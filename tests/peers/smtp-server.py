#!/usr/bin/python3
"""A throw-away SMTP submission server for tests: STARTTLS required before AUTH, AUTH PLAIN and
LOGIN for alice@example.test / secret1, each message written to OUT/N.eml with its envelope in
OUT/N.json. Usage: smtp-server.py PORT CERT KEY OUT. With LISTEN_FDS=1 it serves the listening
socket handed over as descriptor 3 (bound to PORT) instead of binding PORT anew."""
import asyncio
import json
import os
import signal
import socket
import ssl
import sys

from aiosmtpd.controller import UnthreadedController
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


class Server(UnthreadedController):
    """Serves the socket the test handed over, when there is one."""

    def _create_server(self):
        if os.environ.get("LISTEN_FDS") == "1":
            return self.loop.create_server(self._factory_invoker, sock=socket.socket(fileno=3))
        return super()._create_server()


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
loop = asyncio.new_event_loop()
server = Server(Handler(), hostname="127.0.0.1", port=port, loop=loop, tls_context=context,
                require_starttls=True, auth_require_tls=True, authenticator=authenticator,
                decode_data=False, server_hostname="127.0.0.1")
server.begin()
print("listening", port, flush=True)
for s in (signal.SIGTERM, signal.SIGINT):
    loop.add_signal_handler(s, loop.stop)
loop.run_forever()
server.end()
