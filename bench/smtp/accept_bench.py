#!/usr/bin/python3
"""SMTP accept rate with durable queueing: orvo_server against a private
Postfix, both on loopback, driven by `smtp-source -s 20 -l 5120 -m 5000`
(external sender, one local recipient), rounds alternating which goes first.

Neither drains its queue meanwhile. Postfix puts every message on hold. orvo's
queue pass is parked before the run: QueueConcurrentJobs "plug" messages from
a local sender go to the domain's smart host, a listener that never answers
(QueueSendTimeoutSec raised to an hour); a pass runs its items to the end
before the next may start, so the accepted messages stay queued. After each
run the server is killed with SIGKILL and its queue counted: every accepted
message must be there.

With --queue pg orvo's queue is the PostgreSQL queue store in a private
PostgreSQL (fsync on), started for each round.

  bench/smtp/accept_bench.py [--bin-dir DIR] [--rounds 3] [--messages 5000] [--queue sqlite|pg]
"""
import argparse
import os
import shutil
import signal
import smtplib
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

SENDER = "bench@bench.test"
RCPT = "u0@" + peers.DOMAIN


def park_queue(srv, hole):
    """Queues one plug message per queue job and waits until the queue pass
    holds them all at the smart host."""
    jobs = srv.get_int("QueueConcurrentJobs")
    base = hole.accepted
    with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=30) as c:
        for i in range(jobs):
            c.sendmail("plug@" + peers.DOMAIN, ["plug%d@remote.test" % i], b"Subject: plug\r\n\r\nplug\r\n")
    peers.wait_until(lambda: hole.accepted - base >= jobs, timeout=60, poll=0.1)
    return jobs


def run_orvo(root, args, hole):
    pg = peers.PgServer(args.bin_dir) if args.queue == "pg" else None
    srv = peers.Orvo(root, args.bin_dir, smarthost="127.0.0.1:%d" % hole.port, users=["u0"], pg=pg)
    srv.set_int("QueueSendTimeoutSec", 3600)
    srv.start()
    plugs = park_queue(srv, hole)
    secs = peers.smtp_source(srv.ports["smtp"], args.messages, args.sessions, args.size, SENDER, RCPT)
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait()
    srv.proc = None
    queued = srv.queue_len() - plugs
    if pg:
        pg.stop()
    return secs, queued


def run_postfix(root, args):
    pf = peers.Postfix(root, hold=True)
    pf.start()
    secs = peers.smtp_source(pf.port, args.messages, args.sessions, args.size, SENDER, RCPT)
    pid = int(open(os.path.join(pf.queue, "pid", "master.pid")).read().split()[0])
    pgid = os.getpgid(pid)  # master runs in a session of its own, with its children
    os.killpg(pgid, signal.SIGKILL) if pgid != os.getpgid(0) else os.kill(pid, signal.SIGKILL)
    peers.wait_until(lambda: not os.path.exists("/proc/%d" % pid), timeout=30)
    pf.started = False
    queued = pf.queue_len(("hold",))
    return secs, queued


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=peers.DEFAULT_BIN)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--size", type=int, default=5120)
    ap.add_argument("--queue", choices=("sqlite", "pg"), default="sqlite")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directories")
    args = ap.parse_args()
    hole = peers.BlackHole()
    rates = {"orvo": [], "postfix": []}
    for r in range(args.rounds):
        order = ["orvo", "postfix"] if r % 2 == 0 else ["postfix", "orvo"]
        for who in order:
            root = tempfile.mkdtemp(prefix="bench-accept-%s-" % who)
            before = peers.load()
            secs, queued = run_orvo(root, args, hole) if who == "orvo" else run_postfix(root, args)
            rate = args.messages / secs
            rates[who].append(rate)
            print("round %d %-7s %6.2f s %7.1f msg/s  queued after SIGKILL %d/%d  load %s" %
                  (r + 1, who, secs, rate, queued, args.messages, before), flush=True)
            if queued != args.messages:
                print("  LOST: %d accepted messages not in the queue" % (args.messages - queued), flush=True)
            if not args.keep:
                shutil.rmtree(root, ignore_errors=True)
    for who, v in rates.items():
        print("%-7s msg/s: %s  median %.1f" % (who, " ".join("%.1f" % x for x in v), sorted(v)[len(v) // 2]))
    o, p = sorted(rates["orvo"])[args.rounds // 2], sorted(rates["postfix"])[args.rounds // 2]
    print("ratio orvo/postfix (medians): %.2f" % (o / p))


if __name__ == "__main__":
    main()
