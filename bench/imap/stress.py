#!/usr/bin/python3
"""IMAP stress: many sessions on one folder sending random commands, every answer checked.

orvo_server (maildir and/or PostgreSQL storage) and a private Dovecot run over
copies of the same folder (the servers and the folder of bench.py). Each client
keeps the state its session was told (the message count, the UID of each
number it learned, the flags announced) and checks every response against it:
an EXPUNGE or FETCH of a number it does not have, an EXISTS that shrinks, a UID
that changes under a number, a keyword in FETCH FLAGS that no FLAGS response
named, a SEARCH hit past the count, a BAD, a NO where none may come, a
malformed line. A FETCH, STORE or COPY by number that names a message another
session expunged meanwhile may be answered NO (RFC 2180 4.1, 4.2): those are
counted apart. Run by hand; see README.md."""
import argparse
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import time

import bench
from bench import Client, Dovecot, Orvo, PASSWORD, USER, gen_message, run_clients, seed, seed_imap

FETCH_ITEMS = ["FLAGS", "RFC822.SIZE", "INTERNALDATE", "ENVELOPE", "BODYSTRUCTURE", "BODY.PEEK[HEADER]",
               "BODY.PEEK[HEADER.FIELDS (From Subject)]", "BODY.PEEK[TEXT]<0.200>", "BODY.PEEK[1]", "BODY.PEEK[]",
               "BODY.PEEK[1.MIME]"]
FLAGS = ["\\Seen", "\\Flagged", "\\Answered", "\\Draft", "$Stress1", "$Stress2", "$Stress3"]
SEARCHES = ["ALL", "UNSEEN", "FLAGGED", "DELETED", "SUBJECT invoice", "FROM sender1", "KEYWORD $Stress1",
            "NOT SEEN LARGER 3000", "OR FLAGGED ANSWERED", "SINCE 1-Jan-2020", "UID 1:*"]
LITERAL = re.compile(rb"\{(\d+)\}\r\n")


class Broken(Exception):
    """A response that no correct server sends in this state."""


class Session:
    """One logged-in session with INBOX selected and the state it was told."""

    def __init__(self, port, rnd):
        self.c = Client(port)
        self.rnd = rnd
        self.c.cmd("LOGIN %s %s" % (USER, PASSWORD))
        self.c.cmd("CREATE Stress", ok=False)  # the target of COPY (COPY into the selected folder is refused)
        self.exists = 0
        self.uids = []            # by number - 1: the UID learned, or None
        self.flags_told = set()   # what FLAGS and PERMANENTFLAGS named
        self.select()

    # -- the responses

    def run(self, text, literal=None):
        """Sends text, checks its untagged responses; the tagged status word."""
        global last
        last = text
        items, tagged = self.c.cmd_items(text, ok=False, literal=literal)
        for it in items:
            self.check(text, it)
        m = re.match(rb"T\d+ (OK|NO|BAD)\b", tagged)
        if not m:
            raise Broken("%s: tagged line %r" % (text, tagged[:200]))
        return m.group(1).decode(), tagged, items

    def check(self, text, it):
        head = LITERAL.split(it, 1)[0]  # the part before any literal (UID and FLAGS are asked first)
        if not head.startswith(b"* "):
            raise Broken("%s: untagged line %r" % (text, it[:200]))
        m = re.match(rb"\* (\d+) (EXISTS|RECENT|EXPUNGE|FETCH)\b", head)
        if m:
            n, word = int(m.group(1)), m.group(2)
            if word == b"EXISTS":
                if n < self.exists:
                    raise Broken("%s: EXISTS %d after %d without EXPUNGE" % (text, n, self.exists))
                self.uids += [None] * (n - self.exists)
                self.exists = n
            elif word == b"EXPUNGE":
                if not 1 <= n <= self.exists:
                    raise Broken("%s: EXPUNGE %d of %d messages" % (text, n, self.exists))
                del self.uids[n - 1]
                self.exists -= 1
            elif word == b"FETCH":
                if not 1 <= n <= self.exists:
                    raise Broken("%s: FETCH %d of %d messages" % (text, n, self.exists))
                u = re.search(rb"[( ]UID (\d+)", head)
                if u:
                    uid = int(u.group(1))
                    if self.uids[n - 1] is None:
                        self.uids[n - 1] = uid
                    elif self.uids[n - 1] != uid:
                        raise Broken("%s: message %d has UID %d, was %d" % (text, n, uid, self.uids[n - 1]))
                f = re.search(rb"FLAGS \(([^)]*)\)", head)
                if f:
                    for flag in f.group(1).decode().split():
                        if flag != "\\Recent" and flag.lower() not in self.flags_told:
                            raise Broken("%s: FETCH FLAGS shows %s, never announced" % (text, flag))
            return
        m = re.match(rb"\* (?:OK \[PERMANENTFLAGS|FLAGS) \(([^)]*)\)", head)
        if m:
            self.flags_told |= {f.lower() for f in m.group(1).decode().split()}
            return
        m = re.match(rb"\* SEARCH((?: \d+)*)$", head)
        if m:
            if " UID " not in " " + text + " ":
                for num in m.group(1).split():
                    if not 1 <= int(num) <= self.exists:
                        raise Broken("%s: SEARCH hit %s of %d messages" % (text, num.decode(), self.exists))
            return
        if re.match(rb"\* (OK|NO|BAD|BYE|STATUS|LIST|LSUB|CAPABILITY)\b", head):
            if head.startswith(b"* BAD") or head.startswith(b"* BYE"):
                raise Broken("%s: %r" % (text, head[:200]))
            return
        raise Broken("%s: unknown response %r" % (text, head[:200]))

    def select(self):
        self.exists, self.uids = 0, []
        st, tagged, _ = self.run("SELECT INBOX")
        if st != "OK":
            raise Broken("SELECT: %r" % tagged)

    # -- the commands

    def seqset(self):
        a = self.rnd.randint(1, self.exists)
        b = min(self.exists, a + self.rnd.choice([0, 0, 1, 5, 20]))
        return "%d" % a if a == b else "%d:%d" % (a, b)


def _client(args):
    """One client's loop; returns (commands, allowed NO, errors as texts)."""
    port, target, seconds, k = args
    rnd = random.Random(7000 + k)
    cmds, allowed, errors, copied = 0, 0, [], 0
    end = time.time() + seconds
    s = Session(port, rnd)
    appended = 0
    while time.time() < end and len(errors) < 20:
        try:
            r = rnd.random()
            if s.exists == 0 or (s.exists < target and r < 0.12):
                msg = gen_message(100000 + k * 100000 + appended, rnd)
                appended += 1
                st, tagged, _ = s.run("APPEND INBOX (%s)" % rnd.choice(["", "\\Seen", "$Stress2"]), literal=msg)
                kind = "APPEND"
            elif r < 0.35:
                items = ["UID"] + rnd.sample(FETCH_ITEMS, rnd.randint(1, 3))
                if "FLAGS" in items:  # UID and FLAGS first: they are read before any literal
                    items.remove("FLAGS")
                    items.insert(1, "FLAGS")
                uid = rnd.random() < 0.3
                known = [u for u in s.uids if u is not None]
                if uid and known:
                    u = rnd.choice(known)
                    st, tagged, _ = s.run("UID FETCH %d:%d (%s)" % (u, u + rnd.randint(0, 10), " ".join(items)))
                else:
                    st, tagged, _ = s.run("FETCH %s (%s)" % (s.seqset(), " ".join(items)))
                kind = "FETCH"
            elif r < 0.55:
                flags = " ".join(rnd.sample(FLAGS, rnd.randint(1, 2)))
                if rnd.random() < (0.5 if s.exists > target * 1.1 else 0.1):
                    flags = "\\Deleted"
                st, tagged, _ = s.run("STORE %s %sFLAGS%s (%s)" % (
                    s.seqset(), rnd.choice("+-"), rnd.choice(["", ".SILENT"]), flags))
                kind = "STORE"
            elif r < 0.70:
                st, tagged, _ = s.run("%sSEARCH %s" % (rnd.choice(["", "UID "]), rnd.choice(SEARCHES)))
                kind = "SEARCH"
            elif r < 0.74:
                st, tagged, _ = s.run("EXPUNGE")
                kind = "EXPUNGE"
            elif r < 0.77:
                st, tagged, _ = s.run("COPY %s Stress" % s.seqset())
                m = re.search(rb"\[COPYUID \d+ [^ ]+ ([^\]]+)\]", tagged)
                if st == "OK" and m:
                    copied += uid_count(m.group(1))
                kind = "COPY"
            elif r < 0.87:
                st, tagged, _ = s.run(rnd.choice(["NOOP", "CHECK"]))
                kind = "NOOP"
            elif r < 0.93:
                st, tagged, _ = s.run("STATUS INBOX (MESSAGES UNSEEN UIDNEXT RECENT)")
                kind = "STATUS"
            elif r < 0.98:
                s.select()
                st, kind = "OK", "SELECT"
            else:
                s.c.close()
                s = Session(port, rnd)
                st, kind = "OK", "LOGIN"
            cmds += 1
            if st == "NO" and kind in ("FETCH", "STORE", "COPY"):
                allowed += 1
                if os.environ.get("STRESS_SHOW_NO"):
                    print("NO %s -> %s" % (last, tagged.decode(errors="replace")), flush=True)
            elif st != "OK":
                errors.append("%s: %s" % (kind, tagged.decode(errors="replace")))
        except Broken as e:
            errors.append(str(e))
            try:
                s.c.s.close()
            except OSError:
                pass
            s = Session(port, rnd)
        except RuntimeError as e:  # a literal the server refused (its tagged answer came instead of "+")
            errors.append(str(e))
        except (OSError, EOFError) as e:
            errors.append("connection: %s" % e)
            s = Session(port, rnd)
    try:
        s.c.close()
    except (OSError, EOFError):
        pass
    return cmds, allowed, errors, copied


def uid_count(text):
    n = 0
    for part in text.split(b","):
        a, _, b = part.partition(b":")
        n += abs(int(b or a) - int(a)) + 1
    return n


def stress(server, clients, target, seconds):
    res = run_clients(_client, [(server.port, target, seconds, k) for k in range(clients)])
    cmds = sum(r[0] for r in res)
    allowed = sum(r[1] for r in res)
    errors = [e for r in res for e in r[2]]
    # Every message a COPY answered with COPYUID is in the target folder (nobody removes any there).
    copied = sum(r[3] for r in res)
    c = Client(server.port)
    c.cmd("LOGIN %s %s" % (USER, PASSWORD))
    data, _ = c.cmd("STATUS Stress (MESSAGES)")
    have = int(re.search(rb"MESSAGES (\d+)", data).group(1))
    c.cmd("DELETE Stress", ok=False)
    c.close()
    if copied and have != copied:
        errors.append("the target of COPY holds %d messages, %d were copied" % (have, copied))
    return cmds / seconds, allowed, errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=300, help="the folder's size at the start, and the size kept")
    ap.add_argument("--clients", type=int, nargs="+", default=[10, 50])
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--bin-dir", default=os.path.join(bench.HERE, "..", "..", "build-it", "src"))
    ap.add_argument("--storage", choices=("maildir", "pg", "both"), default="both")
    ap.add_argument("--only", choices=("orvo", "dovecot"))
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="orvo-imap-stress-")
    os.chmod(work, 0o755)
    made, rows = [], []
    try:
        storages = ("maildir", "pg") if args.storage == "both" else (args.storage,)
        servers = [] if args.only == "dovecot" else [Orvo(os.path.join(work, "orvo-" + st),
                                                          os.path.abspath(args.bin_dir), st) for st in storages]
        made += servers
        tree = os.path.join(work, "tree", ".maildir")
        seed(tree, args.messages)
        for o in servers:
            if o.storage == "maildir":
                shutil.copytree(tree, o.inbox, dirs_exist_ok=True)
            else:
                o.start()
                seed_imap(o.port, args.messages)
                o.stop()
        if args.only != "orvo":
            dove = Dovecot(os.path.join(work, "dovecot"))
            shutil.copytree(tree, dove.inbox, dirs_exist_ok=True)
            servers.append(dove)
        for srv in servers:
            srv.start()
            try:
                for n in args.clients:
                    rate, allowed, errors = stress(srv, n, args.messages, args.seconds)
                    print("%s, %d clients: %.1f cmd/s, %d NO for messages expunged meanwhile, %d errors"
                          % (srv.name, n, rate, allowed, len(errors)), flush=True)
                    for e in errors[:10]:
                        print("    " + e, flush=True)
                    rows.append((srv.name, n, rate, allowed, len(errors)))
            finally:
                srv.stop()
        print("\n| server | clients | cmd/s | NO for expunged messages | errors |\n|---|---|---|---|---|")
        for name, n, rate, allowed, nerr in rows:
            print("| %s | %d | %.1f | %d | %d |" % (name, n, rate, allowed, nerr))
    finally:
        for o in made:
            if hasattr(o, "close"):
                o.close()
        if not os.environ.get("KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
