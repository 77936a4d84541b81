#!/usr/bin/python3
"""Queue drain rate: orvo_server against a private Postfix (+ a private
Dovecot over LMTP for local mail), all on loopback.

local:  5,000 messages of 5 KB for 10 local users, timed until every one is
        in the maildirs.
remote: 10,000 messages of 5 KB to a remote domain, relayed to smtp-sink
        (orvo: the sender domain's smart host; Postfix: relayhost), timed
        until the queue is empty.

Both queues are full before the drain starts: orvo's through
delivery_fill_queue before the server starts (its first queue pass then takes
them all), Postfix's through smtp-source with every message put on hold, then
released. The rate is messages / (last done - first done) for both; Postfix
is also shown from its release.

With --queue pg orvo's queue is the PostgreSQL queue store in a private
PostgreSQL (fsync on), started for each round; with --storage pg the local
users' mailboxes are in the PostgreSQL mail storage, in a private server of
its own (the local load then counts a message delivered once its queue item
is gone).

  bench/delivery/drain_bench.py [--bin-dir DIR] [--fill-bin FILE] [--rounds 3] [--only local|remote] [--queue sqlite|pg] [--storage maildir|pg]
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "smtp"))
import peers  # noqa: E402

USERS = ["u%d" % i for i in range(10)]
SIZE = 5120


def first_and_last(done, total, timeout=1800):
    """Polls done() (messages finished so far); times of the first and of the
    last one seen."""
    t_first = peers.wait_until(lambda: done() > 0, timeout)
    t_last = peers.wait_until(lambda: done() >= total, timeout)
    return t_first, t_last


def pg_for(args):
    return peers.PgServer(args.bin_dir) if args.queue == "pg" else None


def orvo_local(root, args):
    pg = pg_for(args)
    # The mail storage's own server: its schema and the queue's share table names.
    spg = peers.PgServer(args.bin_dir) if args.storage == "pg" else None
    srv = peers.Orvo(root, args.bin_dir, users=USERS, pg=pg, storage_pg=spg)
    srv.fill_queue(args.fill_bin, args.local, SIZE, "bench@bench.test", ["%s@%s" % (u, peers.DOMAIN) for u in USERS])
    srv.start()
    if spg:  # a message is delivered once its queue item is gone
        t_first, t_last = first_and_last(lambda: args.local - srv.queue_len(), args.local)
        stored = spg.scalar("select count(*) from mailboxes")
        print("    %s mailboxes in PostgreSQL" % stored, flush=True)
    else:
        mail = srv.dirs["mail"]
        t_first, t_last = first_and_last(lambda: peers.count_files(mail), args.local)
    peers.wait_until(lambda: srv.queue_len() == 0, 300)
    srv.stop()
    for p in (pg, spg):
        if p:
            p.stop()
    return t_first, t_last, None


def orvo_remote(root, args, sink):
    pg = pg_for(args)
    srv = peers.Orvo(root, args.bin_dir, smarthost="127.0.0.1:%d" % sink.port, pg=pg)
    srv.fill_queue(args.fill_bin, args.remote, SIZE, "bench@" + peers.DOMAIN,
                   ["r%d@remote.test" % i for i in range(10)])
    srv.start()
    n = args.remote
    t_first, t_last = first_and_last(lambda: n - srv.queue_len(), n)
    srv.stop()
    if pg:
        pg.stop()
    return t_first, t_last, None


def postfix_fill(pf, total, rcpts, sender):
    per = total // len(rcpts)
    for r in rcpts:
        peers.smtp_source(pf.port, per, 20, SIZE, sender, r)
    peers.wait_until(lambda: pf.queue_len(("hold",)) >= per * len(rcpts), 120)


def postfix_local(root, args):
    dv = peers.Dovecot(os.path.join(root, "dovecot"), USERS)
    dv.start()
    pf = peers.Postfix(os.path.join(root, "postfix"), lmtp_port=dv.port, hold=True)
    pf.start()
    postfix_fill(pf, args.local, ["%s@%s" % (u, peers.DOMAIN) for u in USERS], "bench@bench.test")
    t_rel = time.time()
    pf.release_hold()
    t_first, t_last = first_and_last(lambda: peers.count_files(dv.mail), args.local)
    pf.stop()
    dv.stop()
    return t_first, t_last, t_rel


def postfix_remote(root, args, sink):
    pf = peers.Postfix(os.path.join(root, "postfix"), relayhost="[127.0.0.1]:%d" % sink.port, hold=True)
    pf.start()
    postfix_fill(pf, args.remote, ["r%d@remote.test" % i for i in range(10)], "bench@" + peers.DOMAIN)
    n = pf.queue_len()
    t_rel = time.time()
    pf.release_hold()
    t_first, t_last = first_and_last(lambda: n - pf.queue_len(), n)
    pf.stop()
    return t_first, t_last, t_rel


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=peers.DEFAULT_BIN)
    ap.add_argument("--fill-bin", default=os.path.join(peers.REPO, "build-bench", "bench", "delivery",
                                                       "delivery_fill_queue"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--local", type=int, default=5000)
    ap.add_argument("--remote", type=int, default=10000)
    ap.add_argument("--only", choices=("local", "remote"))
    ap.add_argument("--queue", choices=("sqlite", "pg"), default="sqlite")
    ap.add_argument("--storage", choices=("maildir", "pg"), default="maildir",
                    help="orvo's mail storage for the local load")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directories")
    args = ap.parse_args()
    sink = peers.SmtpSink()
    kinds = [args.only] if args.only else ["local", "remote"]
    rates = {}
    for kind in kinds:
        n = args.local if kind == "local" else args.remote
        for r in range(args.rounds):
            order = ["orvo", "postfix"] if r % 2 == 0 else ["postfix", "orvo"]
            for who in order:
                root = tempfile.mkdtemp(prefix="bench-drain-%s-%s-" % (kind, who))
                os.chmod(root, 0o755)
                before = peers.load()
                if kind == "local":
                    res = orvo_local(root, args) if who == "orvo" else postfix_local(root, args)
                else:
                    res = orvo_remote(root, args, sink) if who == "orvo" else postfix_remote(root, args, sink)
                t_first, t_last, t_rel = res
                rate = n / (t_last - t_first)
                rates.setdefault((kind, who), []).append(rate)
                extra = "" if t_rel is None else "  (%.1f msg/s from release)" % (n / (t_last - t_rel))
                print("%-6s round %d %-7s %7.2f s %7.1f msg/s%s  load %s" %
                      (kind, r + 1, who, t_last - t_first, rate, extra, before), flush=True)
                if not args.keep:
                    shutil.rmtree(root, ignore_errors=True)
        o = sorted(rates[(kind, "orvo")])[args.rounds // 2]
        p = sorted(rates[(kind, "postfix")])[args.rounds // 2]
        print("%-6s medians: orvo %.1f msg/s, postfix %.1f msg/s, ratio %.2f" % (kind, o, p, o / p), flush=True)


if __name__ == "__main__":
    main()
