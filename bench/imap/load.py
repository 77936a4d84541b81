#!/usr/bin/python3
"""IMAP mixed load: clients looping over whole short sessions that read and write, every answer checked.

Each client logs in on a fresh connection, LISTs and asks STATUS (each in half
the sessions), selects INBOX, FETCHes a random range (flags, envelope, body
parts) and then another, COPYs a range to another folder (a third of the
sessions), STOREs random flags (half of them), marks a random range \\Deleted,
EXPUNGEs, APPENDs a message of a few KiB taken from a fixed generated mbox of
1,000 messages, and logs out. Clients are spread over five users, so several
share each INBOX. Every untagged answer is checked against what the session
was told (the checker of stress.py); every NO is an error except NO
[EXPUNGEISSUED] for a message another session expunged meanwhile, which is
counted apart. The servers are those of bench.py (Dovecot with reused imap
processes, orvo on maildir and on a durable PostgreSQL), pinned to their own
CPUs, the clients to others, rounds interleaved. Run by hand; see README.md."""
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
from bench import Client, Dovecot, Orvo, PASSWORD, gen_message, run_clients, seed, seed_imap
import stress
from stress import Broken

USERS = ["%s@example.org" % n for n in ("alice", "bob", "carol", "dave", "erin")]
ARCHIVE = "Archive"
MBOX_SIZE = 1000
FLAGS = [f for f in stress.FLAGS if f != "\\Deleted"]
FETCH_LIST = "(UID FLAGS ENVELOPE BODY.PEEK[HEADER.FIELDS (From To Subject Date)])"
FETCH_OPEN = "(UID FLAGS RFC822.SIZE BODYSTRUCTURE BODY.PEEK[1] BODY.PEEK[TEXT]<0.2048>)"
EXPUNGE_ISSUED = re.compile(rb"T\d+ NO \[EXPUNGEISSUED\]")
KINDS = ["LOGIN", "LIST", "STATUS", "SELECT", "FETCH", "FETCH again", "COPY", "STORE flags", "STORE \\Deleted",
         "EXPUNGE", "APPEND", "LOGOUT"]


# ---------------------------------------------------------------- the mbox

def write_mbox(path, n=MBOX_SIZE):
    """n generated messages of 1-6 KiB (those of bench.py, another seed) as an mbox."""
    rnd = random.Random(57)
    with open(path, "wb") as f:
        for i in range(n):
            m = gen_message(200000 + i, rnd).replace(b"\r\n", b"\n")
            m = re.sub(rb"^(>*From )", rb">\1", m, flags=re.M)
            f.write(b"From load@example.net Thu Jan  1 00:00:00 2026\n" + m + b"\n")


def read_mbox(path):
    """The messages of an mbox (mboxrd quoting undone), with CRLF line ends."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    for part in re.split(rb"(?:^|\n)From [^\n]*\n", data)[1:]:
        if part.endswith(b"\n"):
            part = part[:-1]
        part = re.sub(rb"^>(>*From )", rb"\1", part, flags=re.M)
        out.append(part.replace(b"\n", b"\r\n"))
    return out


# ---------------------------------------------------------------- one client

class Session(stress.Session):
    """A fresh connection, not yet logged in, with the checker's state and a
    clock per command kind."""

    def __init__(self, port, rnd, times):
        self.rnd = rnd
        self.times = times
        self.exists, self.uids, self.flags_told = 0, [], set()
        t = time.perf_counter()
        self.c = Client(port)
        self.connect_time = time.perf_counter() - t
        self.cmds = self.expunge_issued = 0

    def timed(self, kind, text, literal=None, extra=0.0):
        t = time.perf_counter()
        st, tagged, items = self.run(text, literal)
        self.times.setdefault(kind, []).append(time.perf_counter() - t + extra)
        self.cmds += 1
        if st == "NO" and EXPUNGE_ISSUED.match(tagged):
            self.expunge_issued += 1
        elif st != "OK":
            raise Broken("%s: %s" % (text, tagged.decode(errors="replace")))
        return tagged, items

    def range(self, longest):
        a = self.rnd.randint(1, self.exists)
        b = min(self.exists, a + self.rnd.randint(0, longest - 1))
        return "%d" % a if a == b else "%d:%d" % (a, b)

    def logout(self):
        t = time.perf_counter()
        items, tagged = self.c.cmd_items("LOGOUT", ok=False)
        self.times.setdefault("LOGOUT", []).append(time.perf_counter() - t)
        self.cmds += 1
        for it in items:
            if not it.startswith(b"* BYE"):
                self.check("LOGOUT", it)
        if not re.match(rb"T\d+ OK\b", tagged):
            raise Broken("LOGOUT: %r" % tagged[:200])
        self.c.s.close()


def one_session(s, user, target, msgs):
    rnd = s.rnd
    s.timed("LOGIN", "LOGIN %s %s" % (user, PASSWORD), extra=s.connect_time)
    if rnd.random() < 0.5:
        s.timed("LIST", 'LIST "" "*"')
    if rnd.random() < 0.5:
        s.timed("STATUS", "STATUS INBOX (MESSAGES UIDNEXT UNSEEN)")
    s.timed("SELECT", "SELECT INBOX")
    if s.exists:
        s.timed("FETCH", "FETCH %s %s" % (s.range(20), FETCH_LIST))
    if s.exists:
        s.timed("FETCH again", "FETCH %s %s" % (s.range(3), FETCH_OPEN))
    if s.exists and rnd.random() < 1 / 3:
        s.timed("COPY", "COPY %s %s" % (s.range(5), ARCHIVE))
    if s.exists and rnd.random() < 0.5:
        flags = " ".join(rnd.sample(FLAGS, rnd.randint(1, 2)))
        s.timed("STORE flags", "STORE %s %sFLAGS (%s)" % (s.range(5), rnd.choice("+-"), flags))
    if s.exists:
        # One message a session keeps the folder's size with the APPEND below;
        # more while it is above its size.
        s.timed("STORE \\Deleted", "STORE %s +FLAGS (\\Deleted)" % s.range(4 if s.exists > target else 1))
    s.timed("EXPUNGE", "EXPUNGE")
    s.timed("APPEND", "APPEND INBOX (%s)" % rnd.choice(["", "\\Seen"]), literal=rnd.choice(msgs))
    s.logout()


def _client(args):
    """One client looping whole sessions for seconds. Returns a dict of its figures."""
    port, user, target, seconds, k, msgs = args
    rnd = random.Random(5700 + k)
    times = {}
    out = {"cmds": 0, "sessions": 0, "expunge_issued": 0, "errors": 0, "error_texts": [], "times": times}
    cpu0, t0 = os.times(), time.perf_counter()
    end = time.time() + seconds
    while time.time() < end:
        s = None
        try:
            s = Session(port, rnd, times)
            one_session(s, user, target, msgs)
            out["sessions"] += 1
        except (Broken, RuntimeError, OSError, EOFError) as e:
            out["errors"] += 1
            if len(out["error_texts"]) < 10:
                out["error_texts"].append("%s: %s" % (type(e).__name__, e))
            if s is not None:
                try:
                    s.c.s.close()
                except OSError:
                    pass
        if s is not None:
            out["cmds"] += s.cmds
            out["expunge_issued"] += s.expunge_issued
    cpu1 = os.times()
    out["elapsed"] = time.perf_counter() - t0
    out["cpu"] = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
    return out


# ---------------------------------------------------------------- a phase

def cpu_jiffies(cpus):
    """Busy and total jiffies of the CPUs, from /proc/stat."""
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *vals = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                v = list(map(int, vals))
                total += sum(v[:8])
                busy += sum(v[:8]) - v[3] - v[4]  # idle, iowait
    return busy, total


def process_cpu(pids):
    """CPU seconds the processes used so far, their reaped children's included (an imap or login process
    that ends during a phase is counted with its parent)."""
    ticks = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += sum(int(v) for v in fields[11:15])  # utime, stime, cutime, cstime
    return ticks / os.sysconf("SC_CLK_TCK")


def reset_archive(port):
    """The target of COPY, empty (a folder that holds messages is not deleted on every server)."""
    for user in USERS:
        c = bench.login(port, user)
        c.cmd("CREATE %s" % ARCHIVE, ok=False)
        data, _ = c.cmd("SELECT %s" % ARCHIVE)
        if not re.search(rb"^\* 0 EXISTS", data, re.M):
            c.cmd("STORE 1:* +FLAGS.SILENT (\\Deleted)")
            c.cmd("EXPUNGE")
        c.close()


def phase(srv, clients, target, seconds, msgs, server_cpus, client_cpus):
    reset_archive(srv.port)
    s0, c0, w0 = cpu_jiffies(server_cpus), cpu_jiffies(client_cpus), time.perf_counter()
    p0 = process_cpu(srv.cpu_pids())
    res = run_clients(_client, [(srv.port, USERS[k % len(USERS)], target, seconds, k, msgs)
                                for k in range(clients)])
    p1 = process_cpu(srv.cpu_pids())
    s1, c1, wall = cpu_jiffies(server_cpus), cpu_jiffies(client_cpus), time.perf_counter() - w0
    times = {}
    for r in res:
        for kind, ts in r["times"].items():
            times.setdefault(kind, []).extend(ts)
    return {
        "cmd/s": sum(r["cmds"] / r["elapsed"] for r in res),
        "logins/s": sum(r["sessions"] / r["elapsed"] for r in res),
        "expunge_issued": sum(r["expunge_issued"] for r in res),
        "errors": sum(r["errors"] for r in res),
        "error_texts": [e for r in res for e in r["error_texts"]],
        "times": times,
        # CPUs busy (of all of them) over the phase, and the clients' own CPU seconds a second
        "server_cpus": (s1[0] - s0[0]) / max(1, s1[1] - s0[1]) * len(server_cpus),
        "client_cpus": (c1[0] - c0[0]) / max(1, c1[1] - c0[1]) * len(client_cpus),
        "client_cpu_own": sum(r["cpu"] for r in res) / wall,
        # the server's own processes (not whatever else ran on its CPUs): CPU ms a command
        "server_ms/cmd": (p1 - p0) * 1e3 / max(1, sum(r["cmds"] for r in res)),
    }


def pct(ts, q):
    ts = sorted(ts)
    return ts[min(len(ts) - 1, int(q * len(ts)))] if ts else None


# ---------------------------------------------------------------- the run

def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return cpus


def allowed_cpus(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Cpus_allowed_list:"):
                    return cpu_list(line.split()[1])
    except OSError:
        return None


def server_pids(srv):
    pids = list(srv.pids())
    db = getattr(srv, "db", None)
    if db is not None:  # the PostgreSQL postmaster (pg_ctl leaves it to init) and its backends
        try:
            with open(os.path.join(db.p["dir"], "data", "postmaster.pid")) as f:
                pm = int(f.readline())
            pids.append(pm)
            out = open("/proc/%d/task/%d/children" % (pm, pm)).read().split()
            pids += [int(p) for p in out]
        except (OSError, ValueError):
            pass
    return pids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=300, help="each INBOX's size at the start, and the size kept")
    ap.add_argument("--clients", type=int, nargs="+", default=[10, 50])
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=1, help="rounds, the servers taking turns in each")
    ap.add_argument("--bin-dir", default=os.path.join(bench.HERE, "..", "..", "build-it", "src"))
    ap.add_argument("--storage", choices=("maildir", "pg", "both"), default="both")
    ap.add_argument("--only", choices=("orvo", "dovecot"))
    ap.add_argument("--mbox", help="the messages to APPEND (default: 1,000 generated ones)")
    ap.add_argument("--also-bin-dir", help="another build's orvo beside the others, named by --also-name: on "
                    "PostgreSQL with --storage pg, else on maildir")
    ap.add_argument("--also-name", default="orvo-also")
    ap.add_argument("--server-cpus", default="0-2")
    ap.add_argument("--client-cpus", default="3-4")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    server_cpus, client_cpus = cpu_list(args.server_cpus), cpu_list(args.client_cpus)
    work = tempfile.mkdtemp(prefix="orvo-imap-load-")
    os.chmod(work, 0o755)
    made, running = [], []
    # The daemons (and the PostgreSQL the orvo server uses) inherit the CPUs
    # of this process at their start; the client processes those of the phases.
    os.sched_setaffinity(0, server_cpus)
    try:
        mbox = args.mbox or os.path.join(work, "load.mbox")
        if not args.mbox:
            write_mbox(mbox)
        msgs = read_mbox(mbox)
        storages = ("maildir", "pg") if args.storage == "both" else (args.storage,)
        servers = [] if args.only == "dovecot" else [
            Orvo(os.path.join(work, "orvo-" + st), os.path.abspath(args.bin_dir), st, USERS, quiet=True)
            for st in storages]
        if args.also_bin_dir and args.only != "dovecot":
            also = Orvo(os.path.join(work, "orvo-also"), os.path.abspath(args.also_bin_dir),
                        "pg" if args.storage == "pg" else "maildir", USERS, quiet=True)
            also.name = args.also_name
            servers.append(also)
        made += servers
        tree = os.path.join(work, "tree", ".maildir")
        seed(tree, args.messages, msgs)
        for o in servers:
            if o.storage == "maildir":
                for user in USERS:
                    shutil.copytree(tree, o.inbox_of(user), dirs_exist_ok=True)
            else:
                o.start()
                seed_imap(o.port, args.messages, conns=2, users=USERS, msgs=msgs)
                o.stop()
                o.db.psql("vacuum analyze")
        if args.only != "orvo":
            dove = Dovecot(os.path.join(work, "dovecot"), USERS)
            for user in USERS:
                shutil.copytree(tree, dove.inbox_of(user), dirs_exist_ok=True)
            servers.append(dove)
        results = {}  # (server, clients) -> list of phase figures
        for r in range(args.rounds):
            for srv in servers:
                os.sched_setaffinity(0, server_cpus)
                srv.start()
                running.append(srv)
                os.sched_setaffinity(0, client_cpus)
                wrong = [p for p in server_pids(srv) if allowed_cpus(p) not in (None, server_cpus)]
                if wrong:
                    raise SystemExit("server processes %s are not on CPUs %s" % (wrong, args.server_cpus))
                for n in args.clients:
                    f = phase(srv, n, args.messages, args.seconds, msgs, server_cpus, client_cpus)
                    results.setdefault((srv.name, n), []).append(f)
                    print("round %d, %s, %d clients: %.1f cmd/s, %.1f logins/s, %d NO [EXPUNGEISSUED], %d errors; "
                          "server CPUs busy %.2f of %d (its own CPU %.3f ms a command), client CPUs %.2f of %d "
                          "(clients' own %.2f)"
                          % (r + 1, srv.name, n, f["cmd/s"], f["logins/s"], f["expunge_issued"], f["errors"],
                             f["server_cpus"], len(server_cpus), f["server_ms/cmd"], f["client_cpus"],
                             len(client_cpus), f["client_cpu_own"]), flush=True)
                    for e in f["error_texts"][:10]:
                        print("    " + e, flush=True)
                    if f["client_cpus"] > 0.85 * len(client_cpus):
                        print("    the client CPUs were saturated: the figure is the clients'", flush=True)
                srv.stop()
                running.remove(srv)
        report(results, [s.name for s in servers], args)
    finally:
        for srv in running:
            try:
                srv.stop()
            except Exception as e:  # the others still have to go
                print("stop %s: %s" % (srv.name, e), file=sys.stderr)
        for o in made:
            o.close()
        if not os.environ.get("KEEP"):
            shutil.rmtree(work, ignore_errors=True)


def median(vals):
    vals = sorted(vals)
    return vals[len(vals) // 2]


def report(results, names, args):
    print("\n| server | clients | cmd/s | logins/s | cmd/s to dovecot | NO [EXPUNGEISSUED] | errors "
          "| server CPUs busy | server CPU ms/cmd | client CPUs busy |\n|---|---|---|---|---|---|---|---|---|---|")
    for n in args.clients:
        dove = results.get(("dovecot", n))
        for name in names:
            fs = results[(name, n)]
            rate = median([f["cmd/s"] for f in fs])
            ratio = "%.2f" % (rate / median([f["cmd/s"] for f in dove])) if dove else "-"
            print("| %s | %d | %.1f | %.1f | %s | %d | %d | %.2f | %.3f | %.2f |" % (
                name, n, rate, median([f["logins/s"] for f in fs]), ratio, sum(f["expunge_issued"] for f in fs),
                sum(f["errors"] for f in fs), median([f["server_cpus"] for f in fs]),
                median([f["server_ms/cmd"] for f in fs]), median([f["client_cpus"] for f in fs])))
    cols = [(name, n) for n in args.clients for name in names]
    print("\nTime per command, ms, median / p90 (all rounds)\n")
    print("| command | " + " | ".join("%s %d" % c for c in cols) + " |\n" + "|---" * (len(cols) + 1) + "|")
    for kind in KINDS:
        cells = []
        for c in cols:
            ts = [t for f in results[c] for t in f["times"].get(kind, [])]
            cells.append("%.2f / %.2f" % (pct(ts, 0.5) * 1e3, pct(ts, 0.9) * 1e3) if ts else "-")
        print("| %s | %s |" % (kind, " | ".join(cells)))


if __name__ == "__main__":
    main()
