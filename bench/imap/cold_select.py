#!/usr/bin/python3
"""The "first SELECT (cold, s)" row of bench.py alone, several rounds.

Each round starts every server anew on a fresh copy of the same seeded maildir
folder (the folder of bench.py) and times connect, LOGIN, SELECT INBOX and
LOGOUT once: what the server builds about a folder it never opened. The copy's
pages are written out (sync) before the server starts, so that a server that
syncs its own files does not wait for the copy's (--no-sync: as before
2026-12-28 09:50, the copy left dirty). Servers:
orvo_server of --bin-dir, of each --also-bin-dir (for a before/after pair in
one run) and Dovecot, alternating within a round. With --storage pg the orvo
builds take turns on one PostgreSQL mail storage filled by APPENDs as
bench.py fills it (the database server stays up, each orvo start is new).
Prints the median and the lowest time of each, and the medians of its
connect+LOGIN and of its SELECT. See README.md."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import bench


def once(server):
    """(whole time, connect+LOGIN, SELECT)"""
    t = time.perf_counter()
    c = bench.login(server.port)
    t1 = time.perf_counter()
    c.cmd("SELECT INBOX")
    t2 = time.perf_counter()
    c.close()
    return time.perf_counter() - t, t1 - t, t2 - t1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--bin-dir", default=os.path.join(bench.HERE, "..", "..", "build-it", "src"))
    ap.add_argument("--also-bin-dir", action="append", default=[],
                    help="another orvo build to run beside it (named by its directory)")
    ap.add_argument("--only", choices=("orvo", "dovecot"))
    ap.add_argument("--storage", choices=("maildir", "pg"), default="maildir")
    ap.add_argument("--no-sync", action="store_true",
                    help="start each server with the folder's copy still dirty (the old measure)")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="orvo-cold-select-")
    os.chmod(work, 0o755)  # the Dovecot services run as unprivileged users
    try:
        tree = os.path.join(work, "tree", ".maildir")
        t = time.perf_counter()
        bench.seed(tree, args.messages)
        print("seeded %d messages in %.1f s" % (args.messages, time.perf_counter() - t), flush=True)
        builds = [("orvo", args.bin_dir)] + [("orvo " + d, d) for d in args.also_bin_dir]
        names = ([] if args.only == "dovecot" else [n for n, _ in builds]) + \
                ([] if args.only == "orvo" else ["dovecot"])
        times = {n: [] for n in names}
        pg = None  # the one orvo of --storage pg, its build switched per turn
        if args.storage == "pg" and args.only != "dovecot":
            pg = bench.Orvo(os.path.join(work, "orvo-pg"), os.path.abspath(args.bin_dir), "pg")
            pg.start()
            bench.seed_imap(pg.port, args.messages)
            pg.stop()
            pg.db.psql("vacuum analyze")
        for r in range(args.rounds):
            for name in names:
                if pg and name != "dovecot":
                    import conftest
                    conftest.BIN_DIR = os.path.abspath(dict(builds)[name])
                    if not args.no_sync:
                        os.sync()
                    pg.start()
                    try:
                        times[name].append(once(pg))
                    finally:
                        pg.stop()
                    print("round %d, %s: %.4f s (LOGIN %.4f, SELECT %.4f)" % ((r + 1, name) + times[name][-1]), flush=True)
                    continue
                root = tempfile.mkdtemp(dir=work)
                os.chmod(root, 0o755)
                if name == "dovecot":
                    srv = bench.Dovecot(root)
                else:
                    srv = bench.Orvo(root, os.path.abspath(dict(builds)[name]), "maildir")
                shutil.copytree(tree, srv.inbox, dirs_exist_ok=True)
                if not args.no_sync:
                    os.sync()
                srv.start()
                try:
                    times[name].append(once(srv))
                finally:
                    srv.stop()
                    if name != "dovecot":
                        srv.close()
                shutil.rmtree(root, ignore_errors=True)
                print("round %d, %s: %.4f s (LOGIN %.4f, SELECT %.4f)" % ((r + 1, name) + times[name][-1]), flush=True)
        print("\n%d-message folder, %d rounds%s\n" % (args.messages, args.rounds,
                                                     ", copy left dirty" if args.no_sync else ""))
        print("| server | median (s) | lowest (s) | LOGIN median (s) | SELECT median (s) |")
        print("|---|---|---|---|---|")
        for name in names:
            whole = [t[0] for t in times[name]]
            print("| %s | %.4f | %.4f | %.4f | %.4f |" % (
                name, statistics.median(whole), min(whole),
                statistics.median(t[1] for t in times[name]), statistics.median(t[2] for t in times[name])))
    finally:
        if pg:
            pg.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
