#!/usr/bin/python3
"""IMAP benchmark: orvo_server and a private Dovecot side by side over copies
of the same maildir folder. Run by hand; see README.md."""
import argparse
import multiprocessing
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

USER, PASSWORD = "alice@example.org", "alice-pw"
WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november oscar papa "
         "quebec romeo sierra tango uniform victor whiskey xray yankee zulu report meeting budget invoice").split()


# ---------------------------------------------------------------- the folder

def gen_message(i, rnd):
    subj = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(2, 7)))
    hdr = ("Return-Path: <sender%d@example.net>\r\nFrom: Sender %d <sender%d@example.net>\r\nTo: %s\r\n"
           "Subject: %s #%d\r\nDate: %s\r\nMessage-ID: <bench-%d@example.net>\r\nMIME-Version: 1.0\r\n"
           % (i % 97, i % 97, i % 97, USER, subj, i,
              time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(1.7e9 + i * 60)), i))
    text = "\r\n".join(" ".join(rnd.choice(WORDS) for _ in range(12)) for _ in range(rnd.randint(5, 40))) + "\r\n"
    kind = i % 10
    if kind < 6:
        return (hdr + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + text).encode()
    b = "=_b%d" % i
    parts = ["--%s\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n%s" % (b, text)]
    if kind < 9:
        parts.append("--%s\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>%s</p>\r\n" % (b, text))
        ctype = "multipart/alternative"
    else:
        blob = "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789") for _ in range(3000))
        data = "\r\n".join(blob[k:k + 76] for k in range(0, len(blob), 76))
        parts.append("--%s\r\nContent-Type: application/octet-stream; name=\"a%d.bin\"\r\n"
                     "Content-Disposition: attachment; filename=\"a%d.bin\"\r\nContent-Transfer-Encoding: base64"
                     "\r\n\r\n%s\r\n" % (b, i, i, data))
        ctype = "multipart/mixed"
    return (hdr + 'Content-Type: %s; boundary="%s"\r\n\r\n' % (ctype, b) + "".join(parts) + "--%s--\r\n" % b).encode()


def _append_worker(args):
    port, lo, hi, user, msgs = args
    if msgs is None:
        rnd = random.Random(42)
        msgs = [gen_message(i, rnd) for i in range(hi)]
    msgs = msgs[lo:hi]
    c = login(port, user)
    for i, m in zip(range(lo, hi), msgs):
        date = time.strftime("%d-%b-%Y %H:%M:%S +0000", time.gmtime(1.7e9 + i * 60))
        c.cmd('APPEND INBOX (%s) "%s"' % ("\\Seen" if i % 3 == 0 else "", date), literal=m)
    c.close()
    return hi - lo


def seed_imap(port, n, conns=8, users=(USER,), msgs=None):
    """The same n messages as seed() (or the first n of msgs), appended over
    IMAP to the INBOX of each of users by conns sessions a user."""
    step = (n + conns - 1) // conns
    run_clients(_append_worker, [(port, k, min(n, k + step), user, msgs)
                                 for user in users for k in range(0, n, step)])


def seed(inbox, n, msgs=None):
    """n messages (those of gen_message, or the first n of msgs) in cur/ of
    the maildir folder; a third of them seen."""
    rnd = random.Random(42)
    for d in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(inbox, d), exist_ok=True)
    base = int(time.time()) - n - 10
    for i in range(n):
        flags = "S" if i % 3 == 0 else ""
        with open(os.path.join(inbox, "cur", "%d.M%dP1.bench:2,%s" % (base + i, i, flags)), "wb") as f:
            f.write(gen_message(i, rnd) if msgs is None else msgs[i])


# ---------------------------------------------------------------- the servers

class Orvo:
    """orvo_server as the end-to-end tests run it, with the domain's mailboxes
    in maildir or (storage "pg") in a database of the test PostgreSQL, made
    durable (fsync on) for the measures."""

    def __init__(self, root, bin_dir, storage="maildir", users=(USER,), quiet=False, pg_socket=False):
        import conftest
        conftest.BIN_DIR = bin_dir
        import test_imap_clients
        self.storage = storage
        self.users = users
        self.bin_dir = bin_dir
        self.name = "orvo" if storage == "maildir" else "orvo-pg"
        self.db = None
        env = {}
        if storage == "pg":
            os.environ["ORVO_PGTEST_DURABLE"] = "1"
            self.db = conftest.PostgresDb()
            env = {"ORVO_TEST_PG_STORAGE": self.db.env()}
            if pg_socket:  # the server's Unix socket directory as the host, not TCP on loopback
                p = self.db.p
                env = {"ORVO_TEST_PG_STORAGE": "|".join([p["dir"], str(p["port"]), p["db"], p["user"], p["password"]])}
        self.srv = test_imap_clients.ImapServer(root, env)
        if tuple(users) != (USER,):
            conftest.add_test_users(self.srv, list(users), PASSWORD)
        if quiet:  # no debug lines in the log
            with open(self.srv.ini) as f:
                ini = f.read().replace("debug = true", "debug = false")
            with open(self.srv.ini, "w") as f:
                f.write(ini)
        self.inbox = self.inbox_of(users[0])
        self.port = self.srv.port

    def inbox_of(self, user):
        local, domain = user.split("@")
        return os.path.join(self.srv.dirs["mail"], domain, local, ".maildir")

    def set_quota(self):
        # Quota in MiB of the users; the folders here exceed the domain default.
        import json
        d = self.srv.dirs["users"]
        (name,) = [f for f in os.listdir(d) if f.endswith(".gob")]
        doc = json.load(open(os.path.join(d, name)))
        for u in doc["Users"]:
            u["Quota"] = 1 << 20
        json.dump(doc, open(os.path.join(d, name), "w"))

    def start(self):
        import conftest
        conftest.BIN_DIR = self.bin_dir  # the binary of this server's build, when two builds take turns
        self.set_quota()
        self.srv.start(wait_for=self.port)

    def stop(self):
        self.srv.stop()

    def close(self):
        if self.db:
            self.db.stop()

    def pids(self):
        return [self.srv.proc.pid]

    def cpu_pids(self):
        """The server's process and, on PostgreSQL, every process of the database server."""
        pids = self.pids()
        if self.db:
            out = subprocess.run(["ps", "-e", "-o", "pid=,args="], capture_output=True, text=True).stdout
            port = " -p %d " % self.db.p["port"]
            roots = [int(w[0]) for w in (line.split() for line in out.split("\n"))
                     if len(w) > 1 and w[1].endswith("bin/postgres") and port in " ".join(w) + " "]
            pids += [p for root in roots for p in tree_pids(root)]
        return pids


class OtherBuild:
    """The same orvo server (its data directory and database) run from the
    binaries of another build, under another name."""

    def __init__(self, orvo, bin_dir, name):
        self.o, self.other_bin, self.name = orvo, bin_dir, name

    def start(self):
        own = self.o.bin_dir
        self.o.bin_dir = self.other_bin
        try:
            self.o.start()
        finally:
            self.o.bin_dir = own

    def __getattr__(self, k):
        return getattr(self.o, k)


def tree_pids(root):
    """root and all its descendants."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    kids = {}
    for line in out.split("\n"):
        if line.strip():
            p, pp = map(int, line.split())
            kids.setdefault(pp, []).append(p)
    res, todo = [], [root]
    while todo:
        p = todo.pop()
        res.append(p)
        todo += kids.get(p, [])
    return res


def cpu_ms(pids):
    """The CPU time (user and system) the processes pids have used so far, in ms."""
    ticks = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks * 1000.0 / os.sysconf("SC_CLK_TCK")


class Dovecot:
    name = "dovecot"

    def __init__(self, root, users=(USER,)):
        self.root = root
        self.port = free_port()
        self.users = users
        self.inbox = self.inbox_of(users[0])
        os.makedirs(os.path.join(root, "run"), exist_ok=True)
        with open(os.path.join(root, "passwd"), "w") as f:
            f.write("".join("%s:{PLAIN}%s::::::\n" % (u, PASSWORD) for u in users))
        self.conf = os.path.join(root, "private.conf")
        self.log = os.path.join(root, "dovecot.log")
        with open(self.conf, "w") as f:
            f.write("""base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home={root}/mail/%d/%n
}}
mail_location = maildir:~/.maildir
service imap-login {{
  service_count = 0
  process_min_avail = 4
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service imap {{
  service_count = 0
  client_limit = 1
  process_min_avail = 10
  process_limit = 1024
}}
service auth {{
  client_limit = 2000
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
mail_max_userip_connections = 1000
""".format(root=root, port=self.port))
        self.proc = None

    def inbox_of(self, user):
        local, domain = user.split("@")
        return os.path.join(self.root, "mail", domain, local, ".maildir")

    def start(self):
        subprocess.run(["chown", "-R", "nobody:nogroup", os.path.join(self.root, "mail")], check=True)
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf])
        if not wait_port(self.port):
            raise SystemExit("dovecot did not start: " + open(os.path.join(self.root, "dovecot.log")).read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)

    def pids(self):
        """The master and all its descendants."""
        return tree_pids(self.proc.pid)

    cpu_pids = pids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---------------------------------------------------------------- a lean client

class Client:
    """A raw IMAP client: sends a command, reads to its tagged reply, keeps the bytes.

    The received bytes are read through an offset (no copy of the rest per
    line), so its cost grows with the reply's size alone, not with how much
    the server has already sent ahead."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.buf = b""
        self.pos = 0
        self.n = 0
        self._line()  # greeting

    def _line(self):
        while True:
            i = self.buf.find(b"\r\n", self.pos)
            if i >= 0:
                line = self.buf[self.pos:i]
                self.pos = i + 2
                return line
            self._more()

    def _more(self):
        chunk = self.s.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        self.buf = self.buf[self.pos:] + chunk
        self.pos = 0

    def _whole_lines(self, mine):
        """Every whole line received so far, split at once: (the untagged
        lines, the tagged line starting with mine or None). None when no line
        is whole yet, or the tagged line is not the last; False when a line
        among them ends in "}" (a literal may follow: read line by line)."""
        end = self.buf.rfind(b"\r\n", self.pos)
        if end < 0:
            return None
        block = self.buf[self.pos:end]
        if block.endswith(b"}") or b"}\r\n" in block:
            return False
        lines = block.split(b"\r\n")
        tagged = lines.pop() if lines[-1].startswith(mine) else None
        head = block[:len(block) - len(tagged)] if tagged is not None else block
        if head.startswith(mine) or b"\r\n" + mine in head:
            return None
        self.pos = end + 2
        return lines, tagged

    def cmd(self, text, ok=True, literal=None):
        """The untagged data (literals included) and the tagged line."""
        items, line = self.cmd_items(text, ok, literal)
        return b"\r\n".join(items), line

    def cmd_items(self, text, ok=True, literal=None):
        """The untagged responses (each with its literals inlined) and the tagged line.
        A literal argument is sent after text as a synchronizing literal."""
        self.n += 1
        tag = b"T%d" % self.n
        if literal is None:
            self.s.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            self.s.sendall(tag + b" " + text.encode() + b" {%d}\r\n" % len(literal))
            line = self._line()
            if not line.startswith(b"+"):
                raise RuntimeError("%s: %s" % (text, line.decode(errors="replace")))
            self.s.sendall(literal + b"\r\n")
        out, cur = [], None  # cur: a response up to the end of its last literal
        mine = tag + b" "
        bulk = True  # until a literal shows, whole received lines are taken at once
        while True:
            if bulk and cur is None:
                got = self._whole_lines(mine)
                if got is False:
                    bulk = False
                elif got is not None:
                    lines, line = got
                    out += lines
                    if line is None:
                        continue
                    if ok and not line.startswith(tag + b" OK"):
                        raise RuntimeError("%s: %s" % (text, line.decode(errors="replace")))
                    return out, line
            line = self._line()
            if cur is not None:
                line, cur = cur + line, None
            m = re.search(rb"\{(\d+)\}$", line) if line.endswith(b"}") else None
            if m:
                size = int(m.group(1))
                while len(self.buf) - self.pos < size:
                    self._more()
                cur = line + b"\r\n" + self.buf[self.pos:self.pos + size]
                self.pos += size
                continue
            if line.startswith(mine):
                if ok and not line.startswith(tag + b" OK"):
                    raise RuntimeError("%s: %s" % (text, line.decode(errors="replace")))
                return out, line
            out.append(line)

    def close(self):
        try:
            self.cmd("LOGOUT", ok=False)
        except (OSError, EOFError):
            pass
        self.s.close()


def login(port, user=USER):
    c = Client(port)
    c.cmd("LOGIN %s %s" % (user, PASSWORD))
    return c


# ---------------------------------------------------------------- measurements

def timed(fn, runs):
    """Median seconds of fn over runs."""
    ts = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    ts.sort()
    return ts[len(ts) // 2]


def m_login_select(port, n):
    def once():
        c = login(port)
        data, _ = c.cmd("SELECT INBOX")
        assert b"* %d EXISTS" % n in data, data[:300]
        c.close()
    return timed(once, 7)


def median_ms(ts):
    ts = sorted(ts)
    return ts[len(ts) // 2] * 1e3


def m_login_steps(server, n, runs=200):
    """login-to-SELECT as m_login_select, runs times; prints the median of each
    step (connect and greeting, LOGIN, SELECT, LOGOUT and close) and the CPU
    time the server's processes used per session. Returns the median whole."""
    pids = server.cpu_pids()
    steps = {"connect": [], "LOGIN": [], "SELECT": [], "LOGOUT": []}
    whole = []
    cpu = cpu_ms(pids)
    for _ in range(runs):
        t0 = time.perf_counter()
        c = Client(server.port)
        t1 = time.perf_counter()
        c.cmd("LOGIN %s %s" % (USER, PASSWORD))
        t2 = time.perf_counter()
        data, _ = c.cmd("SELECT INBOX")
        t3 = time.perf_counter()
        c.close()
        t4 = time.perf_counter()
        assert b"* %d EXISTS" % n in data, data[:300]
        for k, a, b in (("connect", t0, t1), ("LOGIN", t1, t2), ("SELECT", t2, t3), ("LOGOUT", t3, t4)):
            steps[k].append(b - a)
        whole.append(t4 - t0)
    cpu = cpu_ms(pids) - cpu
    print("    steps, median ms: " + ", ".join("%s %.3f" % (k, median_ms(v)) for k, v in steps.items()) +
          "; the server's CPU %.3f ms a session" % (cpu / runs), flush=True)
    return median_ms(whole) / 1e3


def m_exchange(port, runs=300):
    """The median seconds of one CAPABILITY in a logged-in session with INBOX
    selected: one exchange with the server and nothing else."""
    c = login(port)
    c.cmd("SELECT INBOX")
    ts = []
    for _ in range(runs):
        t = time.perf_counter()
        c.cmd("CAPABILITY")
        ts.append(time.perf_counter() - t)
    c.close()
    return median_ms(ts) / 1e3


def m_command(port, n, command, check):
    """Seconds of the first run and the median of the next 3 of command. Each
    answer is checked after its time is taken: the check is the client's."""
    c = login(port)
    c.cmd("SELECT INBOX")
    ts = []
    for _ in range(4):
        t = time.perf_counter()
        data, _ = c.cmd(command)
        ts.append(time.perf_counter() - t)
        check(data, n)
    c.close()
    return ts[0], sorted(ts[1:])[1]


def count_fetch(data, n):
    got = len(re.findall(rb"^\* \d+ FETCH", data, re.M))
    assert got == n, (got, n, data[:300])


def check_unseen(data, n):
    nums = data.split(b"\r\n")[0].split()[2:]
    assert len(nums) == n - (n + 2) // 3, (len(nums), n)


def check_text(data, n):
    nums = data.split(b"\r\n")[0].split()[2:]
    assert len(nums) == n, (len(nums), n)


def m_mbsync(port, n, work, pids=()):
    """Seconds of mbsync's pull; prints the CPU time mbsync itself and the server's processes (pids) used in it."""
    near = os.path.join(work, "near-%d" % port)
    shutil.rmtree(near, ignore_errors=True)
    os.makedirs(near)
    rc = os.path.join(work, "mbsyncrc-%d" % port)
    with open(rc, "w") as f:
        # FSync off: the local disk is not what is measured.
        f.write("FSync no\n\nIMAPStore far\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\nSSLType None\nAuthMechs LOGIN\n"
                "Timeout 600\n\nMaildirStore near\nPath %s/\nInbox %s/INBOX\n\n"
                "Channel pull\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                "SyncState *\n" % (port, USER, PASSWORD, near, near))
    own = resource.getrusage(resource.RUSAGE_CHILDREN)
    server = cpu_ms(pids)
    t = time.perf_counter()
    p = subprocess.run(["mbsync", "-c", rc, "pull"], capture_output=True, text=True)
    t = time.perf_counter() - t
    server = cpu_ms(pids) - server
    end = resource.getrusage(resource.RUSAGE_CHILDREN)
    print("    mbsync's own CPU %.0f ms (user %.0f), the server's CPU %.0f ms, in %.0f ms" % (
        (end.ru_utime + end.ru_stime - own.ru_utime - own.ru_stime) * 1e3, (end.ru_utime - own.ru_utime) * 1e3,
        server, t * 1e3), flush=True)
    if p.returncode != 0:
        raise RuntimeError("mbsync: " + p.stdout + p.stderr)
    got = sum(len(os.listdir(os.path.join(near, "INBOX", d))) for d in ("cur", "new"))
    assert got == n, (got, n)
    return t


def run_clients(fn, args):
    """fn of each of args, each in a process of its own. The processes get
    SIGTERM's default action back and, once done, end by themselves: a worker
    terminated while it holds the pool's queue lock can leave another one
    waiting for it forever."""
    pool = multiprocessing.get_context("fork").Pool(len(args), initializer=signal.signal,
                                                    initargs=(signal.SIGTERM, signal.SIG_DFL))
    try:
        res = pool.map(fn, args)
    except BaseException:
        pool.terminate()
        raise
    pool.close()
    pool.join()
    return res


def _worker(args):
    port, n, seconds, seed_ = args
    rnd = random.Random(seed_)
    c = login(port)
    ops, end = 0, time.time() + seconds
    while time.time() < end:
        c.cmd("SELECT INBOX")
        a = rnd.randint(1, max(1, n - 20))
        c.cmd("FETCH %d:%d (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])" % (a, a + 19))
        c.cmd("STORE %d %sFLAGS (\\Flagged)" % (rnd.randint(1, n), rnd.choice("+-")))
        ops += 3
    c.close()
    return ops


def m_concurrent(port, n, clients=50, seconds=30):
    """Commands per second of clients logged-in sessions doing SELECT/FETCH/STORE."""
    ops = run_clients(_worker, [(port, n, seconds, k) for k in range(clients)])
    return sum(ops) / seconds


def cycle_message(client, loop):
    """A 5 KiB text message named by its Message-ID."""
    head = ("From: Cycle %d <cycle%d@example.net>\r\nTo: %s\r\nSubject: cycle %d/%d\r\n"
            "Date: Tue, 15 Dec 2026 12:00:00 +0000\r\nMessage-ID: <cycle-%d-%d@example.net>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            % (client, client, USER, client, loop, client, loop)).encode()
    line = b"the quick brown fox jumps over the lazy dog 0123456789 abcdefghij\r\n"  # 68 bytes
    body = (line * (5120 // len(line) + 1))[:5120 - len(head) - 2] + b"\r\n"
    return head + body


def _cycle_worker(args):
    """One client: sessions of LOGIN, SELECT, FETCH of the folder's tail (flags and
    headers), STORE, APPEND, EXPUNGE, LOGOUT until the time is up. The STORE marks
    deleted the message this client appended in its last session (found in the
    fetched tail by its Message-ID), so the EXPUNGE keeps the folder's size; the
    first session flips a flag instead. Returns (commands, sessions, misses)."""
    port, n, clients, seconds, k = args
    rnd = random.Random(1000 + k)
    window = 3 * clients  # each client has at most two of its messages in the folder
    cmds = sessions = misses = 0
    prev = None
    end = time.time() + seconds
    while time.time() < end:
        c = Client(port)
        c.cmd("LOGIN %s %s" % (USER, PASSWORD))
        data, _ = c.cmd("SELECT INBOX")
        exists = int(re.search(rb"^\* (\d+) EXISTS", data, re.M).group(1))
        # A message another client expunged meanwhile may be answered with NO
        # (the others still come): a server may do so.
        items, tagged = c.cmd_items("FETCH %d:%d (UID FLAGS BODY.PEEK[HEADER.FIELDS (From To Subject Date Message-ID)])"
                                    % (max(1, exists - window + 1), exists), ok=False)
        if not re.match(rb"T\d+ (OK|NO) ", tagged):
            raise RuntimeError("FETCH: %s" % tagged.decode(errors="replace"))
        uid = None
        if prev is not None:
            for it in items:
                if prev in it:
                    uid = int(re.match(rb"\* \d+ FETCH \(.*?UID (\d+)", it).group(1))
            misses += uid is None
        if uid is not None:
            c.cmd("UID STORE %d +FLAGS.SILENT (\\Deleted)" % uid)
        else:
            c.cmd("STORE %d %sFLAGS.SILENT (\\Flagged)" % (rnd.randint(1, min(n, exists)), rnd.choice("+-")))
        c.cmd("APPEND INBOX (\\Seen)", literal=cycle_message(k, sessions))
        prev = b"<cycle-%d-%d@example.net>" % (k, sessions)
        c.cmd("EXPUNGE")
        c.cmd("LOGOUT")
        c.s.close()
        cmds += 7
        sessions += 1
    return cmds, sessions, misses


def uid_next(port):
    c = login(port)
    data, _ = c.cmd("STATUS INBOX (UIDNEXT)")
    c.close()
    return int(re.search(rb"UIDNEXT (\d+)", data).group(1))


def restore_folder(port, n, first_new):
    """Expunges the messages from UID first_new on (each client's last APPEND
    stays behind), so that the next round starts from the seeded n messages."""
    c = login(port)
    c.cmd("SELECT INBOX")
    data, _ = c.cmd("UID SEARCH UID %d:*" % first_new)
    # "first_new:*" also names the highest UID when none is that high.
    found = re.search(rb"^\* SEARCH([ \d]*)$", data, re.M)
    uids = [u for u in map(int, found.group(1).split()) if u >= first_new]
    if uids:
        c.cmd("UID STORE %s +FLAGS.SILENT (\\Deleted)" % ",".join(map(str, uids)))
        c.cmd("EXPUNGE")
    c.close()
    c = login(port)
    data, _ = c.cmd("SELECT INBOX")
    c.close()
    exists = int(re.search(rb"^\* (\d+) EXISTS", data, re.M).group(1))
    assert exists == n, "the folder kept %d messages, not %d" % (exists, n)


def m_cycle(server, n, clients=10, seconds=30):
    """Commands per second of clients each looping whole sessions (LOGIN to LOGOUT)."""
    log = getattr(server, "log", None)
    log_from = os.path.getsize(log) if log and os.path.exists(log) else 0
    first_new = uid_next(server.port)
    res = run_clients(_cycle_worker, [(server.port, n, clients, seconds, k) for k in range(clients)])
    restore_folder(server.port, n, first_new)
    cmds, sessions, misses = (sum(r[i] for r in res) for i in range(3))
    note = "%d sessions" % sessions
    if log:  # which imap processes served them
        with open(log, "rb") as f:
            f.seek(log_from)
            pids = re.findall(rb"imap-login: Info: Login: .*?, mpid=(\d+)", f.read())
        note += " in %d imap processes" % len(set(pids))
    if misses:
        note += ", %d appended messages not found in the fetched tail" % misses
    print("    " + note, flush=True)
    return cmds / seconds


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def m_idle_memory(server, conns=200):
    """KiB of proportional set size per logged-in idle connection (INBOX selected)."""
    before = pss_kib(server.pids())
    cs = []
    for _ in range(conns):
        c = login(server.port)
        c.cmd("SELECT INBOX")
        cs.append(c)
    time.sleep(2)
    after = pss_kib(server.pids())
    for c in cs:
        c.close()
    return (after - before) / conns


FETCH_HEADERS = "UID FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (From To Subject Date)])"
FETCH_STRUCT = "FETCH 1:* (ENVELOPE BODYSTRUCTURE)"
FETCH_FLAGS = "FETCH 1:* FLAGS"


def uid_of_middle(port, n):
    c = login(port)
    c.cmd("SELECT INBOX")
    data, _ = c.cmd("FETCH %d UID" % max(1, n // 2))
    c.close()
    return int(re.search(rb"UID (\d+)", data).group(1))


def check_one(data, n):
    count_fetch(data, 1)


def check_any(data, n):
    assert data.startswith(b"* SEARCH"), data[:200]


def run_all(server, n, work, args, first_round):
    res = {}
    if first_round and not args.measure:
        # The first SELECT builds what each server keeps about the folder.
        t = time.perf_counter()
        c = login(server.port)
        c.cmd("SELECT INBOX")
        c.close()
        res["first SELECT (cold, s)"] = time.perf_counter() - t
    steps = [
        ("login-to-SELECT (s)", lambda: m_login_select(server.port, n)),
        ("login-to-SELECT, 200 sessions by step (s)", lambda: m_login_steps(server, n)),
        ("one exchange: CAPABILITY (s)", lambda: m_exchange(server.port)),
        ("UID FETCH headers 1:* (s)", lambda: m_command(server.port, n, FETCH_HEADERS, count_fetch)),
        ("FETCH ENVELOPE BODYSTRUCTURE 1:* (s)", lambda: m_command(server.port, n, FETCH_STRUCT, count_fetch)),
        ("SEARCH UNSEEN (s)", lambda: m_command(server.port, n, "SEARCH UNSEEN", check_unseen)),
        # Substring search on maildir; the PostgreSQL storage searches words.
        ("SEARCH TEXT x (s)", lambda: m_command(server.port, n, "SEARCH TEXT x",
                                                check_any if server.name.startswith("orvo-pg") else check_text)),
        ("SEARCH SUBJECT invoice (s)", lambda: m_command(server.port, n, "SEARCH SUBJECT invoice", check_any)),
        ("SEARCH BODY november (s)", lambda: m_command(server.port, n, "SEARCH BODY november", check_any)),
        ("FETCH 1:* FLAGS (s)", lambda: m_command(server.port, n, FETCH_FLAGS, count_fetch)),
        ("single-UID FETCH headers (s)", lambda: m_command(
            server.port, n, "UID FETCH %d (UID FLAGS BODY.PEEK[HEADER])" % uid_of_middle(server.port, n), check_one)),
        ("mbsync full pull (s)", lambda: m_mbsync(server.port, n, work, server.cpu_pids())),
        ("idle connection PSS (KiB)", lambda: m_idle_memory(server)),
        ("50 clients SELECT/FETCH/STORE (cmd/s)", lambda: m_concurrent(server.port, n, seconds=args.seconds)),
        ("10 clients LOGIN-to-LOGOUT sessions (cmd/s)", lambda: m_cycle(server, n, seconds=args.seconds)),
    ]
    for name, fn in steps:
        if any(word in name for word in args.skip):
            continue
        if args.measure and not any(word in name for word in args.measure):
            continue
        v = fn()
        if isinstance(v, tuple):  # first run, then the median of the next runs
            res[name.replace(" (s)", ", first run (s)")], v = v
        res[name] = v
        print("  %s: %.5f" % (name, res[name]), flush=True)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build-it", "src"))
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--storage", choices=("maildir", "pg", "both"), default="maildir",
                    help="orvo's mail storage: maildir, PostgreSQL, or both side by side")
    ap.add_argument("--only", choices=("orvo", "dovecot"))
    ap.add_argument("--skip", action="append", default=[], help="skip the measures whose name has this word")
    ap.add_argument("--measure", action="append", default=[],
                    help="run only the measures whose name has this word (the cold first SELECT is left out)")
    ap.add_argument("--rounds", type=int, default=1, help="run the measures this many times, the servers alternating")
    ap.add_argument("--also-bin-dir", help="also run orvo from this build's binaries, on the same data, in each round")
    ap.add_argument("--also-name", help="the name of that build's column (default: the server's name and -other)")
    ap.add_argument("--pg-socket", action="store_true",
                    help="orvo-pg reaches its PostgreSQL through the Unix socket instead of TCP on loopback")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the daemons are stopped below
    work = tempfile.mkdtemp(prefix="orvo-imap-bench-")
    os.chmod(work, 0o755)  # the Dovecot services run as unprivileged users
    servers, made = [], []
    try:
        storages = ("maildir", "pg") if args.storage == "both" else (args.storage,)
        orvos = []
        for st in storages:
            o = Orvo(os.path.join(work, "orvo-" + st), os.path.abspath(args.bin_dir), st, pg_socket=args.pg_socket)
            made.append(o)
            orvos.append(o)
        # The folder: files for maildir (and Dovecot's copy), APPENDs for PostgreSQL.
        tree = os.path.join(work, "tree", ".maildir")
        t = time.perf_counter()
        seed(tree, args.messages)
        print("seeded %d messages in %.1f s" % (args.messages, time.perf_counter() - t), flush=True)
        for o in orvos:
            if o.storage == "maildir":
                shutil.copytree(tree, o.inbox, dirs_exist_ok=True)
            else:
                o.start()
                t = time.perf_counter()
                seed_imap(o.port, args.messages)
                print("appended %d messages to %s in %.1f s" % (args.messages, o.name, time.perf_counter() - t),
                      flush=True)
                o.stop()
                # The statistics and visibility a running server's autovacuum
                # keeps, not those of tables just filled.
                o.db.psql("vacuum analyze")
        if args.also_bin_dir:
            if len(orvos) != 1:
                raise SystemExit("--also-bin-dir takes one storage")
            orvos.append(OtherBuild(orvos[0], os.path.abspath(args.also_bin_dir),
                                    args.also_name or orvos[0].name + "-other"))
        dove = Dovecot(os.path.join(work, "dovecot"))
        shutil.copytree(tree, dove.inbox, dirs_exist_ok=True)
        results = {}  # server name -> one dict of figures per round
        for r in range(args.rounds):
            for srv in orvos + [dove]:
                if args.only and not srv.name.startswith(args.only):
                    continue
                srv.start()
                servers.append(srv)
                print("running against %s%s" % (srv.name, ", round %d" % (r + 1) if args.rounds > 1 else ""),
                      flush=True)
                results.setdefault(srv.name, []).append(run_all(srv, args.messages, work, args, r == 0))
                srv.stop()
                servers.remove(srv)
        rows = []  # (row name, round, measure)
        for r, figures in enumerate(next(iter(results.values()))):
            for k in figures:
                rows.append((k if args.rounds == 1 else "%s, round %d" % (k, r + 1), r, k))
        names = [o.name for o in orvos] + ["dovecot"]
        ratios = [(o, "dovecot") for o in names[:-1]] + ([("orvo-pg", "orvo")] if "orvo" in names and "orvo-pg" in names else [])
        print("\n%d-message folder\n" % args.messages)
        print("| measure | " + " | ".join(names) + " | " + " | ".join("%s/%s" % rt for rt in ratios) + " |")
        print("|---" * (1 + len(names) + len(ratios)) + "|")
        fmt = (lambda v: "-" if v is None else ("%.5f" % v if v < 0.01 else "%.4f" % v if v < 10 else "%.1f" % v))
        for row, r, k in rows:
            vals = {s: (results[s][r].get(k) if s in results else None) for s in names}
            cells = [fmt(vals[s]) for s in names]
            cells += ["%.2f" % (vals[a] / vals[b]) if vals[a] is not None and vals[b] else "-" for a, b in ratios]
            print("| %s | %s |" % (row, " | ".join(cells)))
    finally:
        for srv in servers:
            try:
                srv.stop()
            except Exception as e:  # the other daemon still has to go
                print("stop %s: %s" % (srv.name, e), file=sys.stderr)
        for o in made:
            o.close()
        if not os.environ.get("KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
