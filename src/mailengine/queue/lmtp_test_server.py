# LMTP peer for the queue tests: listens on 127.0.0.1, prints its port,
# writes every accepted message to a file in the directory given as the
# first argument, refuses recipients in ann@ with 550, defers those in
# carol@ with 451, and stops when stdin closes.
import os
import socket
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.lmtp import LMTP


class Handler:
    def __init__(self, outdir):
        self.outdir = outdir
        self.n = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("ann@"):
            return "550 5.1.1 no such user"
        if address.startswith("carol@"):
            return "451 4.3.0 try later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        path = os.path.join(self.outdir, "%d.eml" % self.n)
        with open(path + ".tmp", "wb") as f:
            f.write(("FROM %s TO %s\n" % (envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 OK"


class LMTPController(Controller):
    def factory(self):
        return LMTP(self.handler)

    def _trigger_server(self):
        # LMTP greets like SMTP; nothing to trigger beyond the connect.
        with socket.create_connection((self.hostname, self.port), 2) as s:
            s.recv(1024)


def main():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    c = LMTPController(Handler(sys.argv[1]), hostname="127.0.0.1", port=port)
    c.start()
    print(port, flush=True)
    sys.stdin.read()
    c.stop()


main()
