#!/usr/bin/python3
"""End-to-end delivery time: orvo_server against a private Postfix that
delivers over LMTP into a private Dovecot, all on loopback, driven by
`smtp-source -s 20 -l 5120 -m 5000` (external sender, one local recipient),
rounds alternating which goes first.

Each run is timed from the start of smtp-source (its first connection) until
every message is a file in the recipient's maildir (new/ or cur/). Both queues
deliver while the messages come in: orvo's queue runs as configured (no parked
pass), Postfix without the hold restriction.

With --before-bin-dir a second orvo build (the tree before a change) runs in
every round too, as "before".

  bench/smtp/deliver_bench.py [--bin-dir DIR] [--before-bin-dir DIR] [--rounds 3] [--messages 5000]
                              [--jobs N] [--rcpts N] [--keep] [--device]

--rcpts N sends messages/N messages to N recipients each (N mailboxes, the
same number of deliveries); the default is one recipient.

--jobs sets orvo's QueueConcurrentJobs (default: the setting's own default,
4); Postfix delivers over LMTP with its default of 20 at once. The temporary
trees are removed after the last round, not between rounds: a tree of
10,000 files removed right before a round slowed that round's file creation
(ext4 skips the inodes freed moments ago); --keep leaves them.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

SENDER = "bench@bench.test"
RCPT = "u0@" + peers.DOMAIN


def users(args):
    """The mailboxes that the recipients of smtp-source need."""
    return ["u0"] + ["%du0" % i for i in range(1, args.rcpts + 1)] if args.rcpts > 1 else ["u0"]


def device_stat(path):
    """The counters of the block device that holds path: (write requests, which count its flushes
    too, and busy ms), or None where it is no block device (tmpfs)."""
    while not os.path.exists(path):
        path = os.path.dirname(path)
    st = os.stat(path)
    name = "/sys/dev/block/%d:%d/stat" % (os.major(st.st_dev), os.minor(st.st_dev))
    try:
        v = [int(x) for x in open(name).read().split()]
    except OSError:
        return None
    return (v[4], v[9])


DEVICE = {}


def timed_run(port, mail, args):
    """Seconds until smtp-source ends and until the last file is there. With --device, the disk's
    write requests and busy time from the start until the last file (the run's own), and after a
    sync that follows (what the run left dirty), are kept in DEVICE."""
    if args.device:
        os.sync()
        d0 = device_stat(mail)
    t0 = time.time()
    peers.smtp_source(port, args.messages // args.rcpts, args.sessions, args.size, SENDER, RCPT, args.rcpts)
    t_sent = time.time()
    t_done = peers.wait_until(lambda: peers.count_files(mail) >= args.messages, timeout=1800, poll=0.02)
    if args.device and d0:
        d1 = device_stat(mail)
        os.sync()
        d2 = device_stat(mail)
        DEVICE["run"] = [b - a for a, b in zip(d0, d1)]
        DEVICE["all"] = [b - a for a, b in zip(d0, d2)]
    return t_sent - t0, t_done - t0


def run_orvo(root, args, bin_dir):
    srv = peers.Orvo(root, bin_dir, users=users(args))
    if args.jobs:
        srv.set_int("QueueConcurrentJobs", args.jobs)
    srv.start()
    sent, done = timed_run(srv.ports["smtp"], srv.dirs["mail"], args)
    peers.wait_until(lambda: srv.queue_len() == 0, 300)
    files = peers.count_files(srv.dirs["mail"])
    srv.stop()
    return sent, done, files


def run_pair(root, args):
    dv = peers.Dovecot(os.path.join(root, "dovecot"), users(args))
    dv.start()
    pf = peers.Postfix(os.path.join(root, "postfix"), lmtp_port=dv.port, hold=False)
    pf.start()
    sent, done = timed_run(pf.port, dv.mail, args)
    peers.wait_until(lambda: pf.queue_len() == 0, 300)
    files = peers.count_files(dv.mail)
    pf.stop()
    dv.stop()
    return sent, done, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", default=peers.DEFAULT_BIN)
    ap.add_argument("--before-bin-dir", help="an orvo build to run beside as \"before\"")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--size", type=int, default=5120)
    ap.add_argument("--only", choices=("orvo", "before", "pair"))
    ap.add_argument("--jobs", type=int, default=0, help="orvo's QueueConcurrentJobs (0: its default)")
    ap.add_argument("--rcpts", type=int, default=1, help="recipients per message (messages/N messages)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directories until the end")
    ap.add_argument("--device", action="store_true",
                    help="count the disk's writes and busy time per message (a sync before each run)")
    args = ap.parse_args()
    bins = {"orvo": args.bin_dir, "before": args.before_bin_dir}
    who_all = [args.only] if args.only else ["orvo"] + (["before"] if args.before_bin_dir else []) + ["pair"]
    rates = {w: [] for w in who_all}
    roots = []
    for r in range(args.rounds):
        order = who_all if r % 2 == 0 else who_all[::-1]
        for who in order:
            root = tempfile.mkdtemp(prefix="bench-deliver-%s-" % ("orvo" if who == "before" else who))
            os.chmod(root, 0o755)
            before = peers.load()
            sent, done, files = run_pair(root, args) if who == "pair" else run_orvo(root, args, bins[who])
            rate = args.messages / done
            rates[who].append(rate)
            print("round %d %-6s accepted in %6.2f s, delivered in %6.2f s: %7.1f msg/s  files %d/%d  load %s" %
                  (r + 1, who, sent, done, rate, files, args.messages, before), flush=True)
            if DEVICE:
                run_c, all_c = DEVICE.pop("run"), DEVICE.pop("all")
                n = float(args.messages)
                print("  device per message: %.2f writes, %.3f ms busy until the last file;"
                      " %.2f writes, %.3f ms busy with the sync after" %
                      (run_c[0] / n, run_c[1] / n, all_c[0] / n, all_c[1] / n), flush=True)
            if files != args.messages:
                print("  %s: %d files for %d messages" % ("LOST" if files < args.messages else "DOUBLED", files,
                                                          args.messages), flush=True)
            roots.append(root)
    # Removed at the end, not between rounds (see --keep).
    if not args.keep:
        for root in roots:
            shutil.rmtree(root, ignore_errors=True)
    med = {}
    for who in who_all:
        v = rates[who]
        med[who] = sorted(v)[len(v) // 2]
        print("%-6s msg/s: %s  median %.1f" % (who, " ".join("%.1f" % x for x in v), med[who]))
    for who in ("orvo", "before"):
        if who in med and "pair" in med:
            print("ratio %s/pair (medians): %.2f" % (who, med[who] / med["pair"]))
    print("load now %s" % peers.load())


if __name__ == "__main__":
    main()
