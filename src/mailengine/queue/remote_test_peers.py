# SMTP receivers for the remote-delivery tests: one aiosmtpd server per
# configured loopback address, all on one port. Every RCPT, message and
# login is appended as a JSON line to the output file.
#   remote_test_peers.py CONFIG.json OUT.jsonl CERT KEY
# CONFIG: [{"host": "127.0.0.2", "tls": "none|ok|fail", "auth": bool,
#           "utf8": bool, "rcpt": "550 ...", "quit": "554 ...|drop",
#           "data_stall": seconds before the 354 to DATA,
#           "data_delay": seconds before the 250 to the end of data,
#           "rset": "421 ...|drop" instead of 250 to RSET,
#           "close_after_data": hang up right after the 250 to the end of data}, ...]
# Every connection is numbered ("conn" in the events; "ehlo" for each EHLO).
import asyncio, base64, itertools, json, socket, ssl, sys
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

conf_path, out, certfile, keyfile = sys.argv[1:5]
servers = json.load(open(conf_path))

def record(ev):
    with open(out, "a") as f:
        f.write(json.dumps(ev) + "\n")

s = socket.socket(); s.bind((servers[0]["host"], 0)); port = s.getsockname()[1]; s.close()
conn_ids = itertools.count(1)

class PeerSMTP(SMTP):
    def __init__(self, handler, conf, **kw):
        self.conf = conf
        self.conn_id = next(conn_ids)
        super().__init__(handler, **kw)
    async def smtp_EHLO(self, arg):
        record({"host": self.conf["host"], "event": "ehlo", "conn": self.conn_id})
        await super().smtp_EHLO(arg)
    async def smtp_RSET(self, arg):
        record({"host": self.conf["host"], "event": "rset", "conn": self.conn_id})
        r = self.conf.get("rset")
        if r == "drop":
            self.transport.close()
            return
        if r:
            await self.push(r)
            return
        await super().smtp_RSET(arg)
    async def push(self, status):
        if not self.conf.get("auth") and status.startswith("250-AUTH"):
            return
        await super().push(status)
    async def smtp_STARTTLS(self, arg):
        if self.conf.get("tls") == "fail":
            await self.push("454 4.7.0 TLS not available now")
            return
        await super().smtp_STARTTLS(arg)
    async def smtp_DATA(self, arg):
        if self.conf.get("data_stall"):
            await asyncio.sleep(self.conf["data_stall"])
        await super().smtp_DATA(arg)

class Handler:
    def __init__(self, conf):
        self.conf = conf
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        record({"host": self.conf["host"], "event": "rcpt", "rcpt": address, "tls": session.ssl is not None,
                "conn": server.conn_id})
        if self.conf.get("rcpt"):
            return self.conf["rcpt"]
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        record({"host": self.conf["host"], "event": "data", "from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
                "mail_options": envelope.mail_options, "tls": session.ssl is not None,
                "login": session.authenticated, "conn": server.conn_id,
                "content": base64.b64encode(envelope.original_content).decode()})
        if self.conf.get("data_delay"):
            await asyncio.sleep(self.conf["data_delay"])
        if self.conf.get("close_after_data"):
            asyncio.get_running_loop().call_later(0.05, server.transport.close)
        return "250 OK queued as Q" + self.conf["host"]
    async def handle_QUIT(self, server, session, envelope):
        record({"host": self.conf["host"], "event": "quit", "conn": server.conn_id})
        q = self.conf.get("quit")
        if q == "drop":
            server.transport.close()
            return "221 Bye"
        return q or "221 Bye"

def authenticator(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"user" and data.password == b"s3cret"
    record({"event": "auth", "mechanism": mechanism, "login": data.login.decode(), "ok": ok})
    return AuthResult(success=ok, handled=False)

class PeerController(Controller):
    def __init__(self, conf, **kw):
        self.conf = conf
        super().__init__(Handler(conf), **kw)
    def factory(self):
        return PeerSMTP(self.handler, self.conf, **self.SMTP_kwargs)

ctls = []
for conf in servers:
    kw = dict(hostname=conf["host"], port=port, enable_SMTPUTF8=bool(conf.get("utf8")), decode_data=False,
              authenticator=authenticator)
    if conf.get("tls", "none") != "none":
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(certfile, keyfile)
        kw["tls_context"] = ctx
    c = PeerController(conf, **kw)
    c.start()
    ctls.append(c)
print("READY", port, flush=True)
sys.stdin.read()
for c in ctls:
    c.stop()
