"""A milter filter for the client tests, built on the libmilter bindings.

Usage: scripted_milter.py PORT SCENARIOS_JSON OUT_DIR

The scenario of a conversation is chosen by its HELO name. What the filter
was sent is written to OUT_DIR/<helo>.json before the final reply.
"""
import json
import os
import socket
import sys

import Milter

PORT, SCENARIOS, OUT = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(SCENARIOS) as f:
    scenarios = json.load(f)

WORDS = {
    "accept": Milter.ACCEPT, "continue": Milter.CONTINUE, "reject": Milter.REJECT,
    "tempfail": Milter.TEMPFAIL, "discard": Milter.DISCARD,
}


class Scripted(Milter.Base):
    def __init__(self):
        self.rec = {"rcpt": [], "headers": [], "body_chunks": [], "eoh": False}
        self.sc = {}

    def verdict(self, step):
        word = self.sc.get(step, "continue")
        if word == "replycode":
            self.setreply(*self.sc["reply"])
            # libmilter sends the reply only with the verdict of its class.
            v = Milter.TEMPFAIL if self.sc["reply"][0].startswith("4") else Milter.REJECT
        else:
            v = WORDS[word]
        if v != Milter.CONTINUE and step in ("helo", "mail"):
            self.save()  # the conversation of this message ends here
        return v

    def save(self):
        name = os.path.join(OUT, self.rec.get("helo", "unknown") + ".json")
        with open(name + ".tmp", "w") as f:
            json.dump(self.rec, f)
        os.rename(name + ".tmp", name)

    def connect(self, hostname, family, hostaddr):
        self.rec["connect"] = {"host": hostname, "family": int(family), "addr": list(hostaddr)}
        return Milter.CONTINUE

    def hello(self, heloname):
        self.rec["helo"] = heloname
        self.sc = scenarios.get(heloname, {})
        return self.verdict("helo")

    def envfrom(self, mailfrom, *params):
        self.rec["mail"] = [mailfrom] + list(params)
        return self.verdict("mail")

    def envrcpt(self, to, *params):
        self.rec["rcpt"].append([to] + list(params))
        return self.verdict("rcpt")

    def header(self, name, value):
        self.rec["headers"].append([name, value])
        return Milter.CONTINUE

    def eoh(self):
        self.rec["eoh"] = True
        return Milter.CONTINUE

    def body(self, chunk):
        self.rec["body_chunks"].append(chunk.decode("latin-1"))
        v = self.verdict("body")
        if v != Milter.CONTINUE:
            self.save()
        return v

    def eom(self):
        self.rec["eom"] = True
        for m in self.sc.get("mods", []):
            kind, args = m[0], m[1:]
            if kind == "addheader":
                self.addheader(args[0], args[1])
            elif kind == "insheader":
                self.addheader(args[0], args[1], args[2])
            elif kind == "chgheader":
                self.chgheader(args[0], args[1], args[2])
            elif kind == "addrcpt":
                self.addrcpt(args[0])
            elif kind == "delrcpt":
                self.delrcpt(args[0])
            elif kind == "replacebody":
                self.replacebody(args[0].encode("latin-1"))
        self.save()
        return self.verdict("eom")


Milter.factory = Scripted
Milter.set_flags(Milter.ADDHDRS | Milter.CHGBODY | Milter.ADDRCPT | Milter.DELRCPT | Milter.CHGHDRS)
Milter.runmilter("scripted", "inet:%d@127.0.0.1" % PORT, timeout=120)
