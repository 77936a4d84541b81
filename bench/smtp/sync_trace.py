#!/usr/bin/python3
"""Which syncs write what to the disk: the block writes and flushes of one bench round, put to the
file whose fsync/fdatasync issued them.

Record the round system-wide, then read the record against the round's kept tree:

  perf record -o perf.data -e block:block_rq_issue -e ext4:ext4_sync_file_enter \\
      -e ext4:ext4_sync_file_exit -a -- sleep 60 &
  bench/smtp/deliver_bench.py --rounds 1 --keep --only orvo      (or --only pair)
  bench/smtp/sync_trace.py perf.data /tmp/bench-deliver-orvo-XXXX [--messages 5000]

A write issued by a thread inside a sync counts for the file that thread syncs; one issued
outside any sync counts for the issuing thread's name (kworker: writeback and the flushes the
block layer sends on behalf of the syncs). Files are named by their path in the tree, with digits
folded, and every file of a maildir's cur/ or new/ is "a maildir file". A file removed before the
end of the round (a spool file, a WAL) is known by its directory only; ext4 hands a removed
file's inode to a later file, so a spool file's syncs may count as a maildir file's.
"""
import argparse
import collections
import os
import re
import subprocess


def names_of(root):
    """inode -> path in the tree, for what is still there."""
    names = {os.stat(root).st_ino: "."}
    for dp, dns, fns in os.walk(root):
        for n in dns + fns:
            p = os.path.join(dp, n)
            try:
                names[os.lstat(p).st_ino] = os.path.relpath(p, root)
            except OSError:
                pass
    return names


def fold(path):
    if "/cur/" in path or "/new/" in path:
        return "a maildir file"
    return re.sub(r"\d+", "N", path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("perf_data")
    ap.add_argument("tree")
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--top", type=int, default=14)
    args = ap.parse_args()
    names = names_of(args.tree)

    def what(ino, parent):
        if ino in names:
            return fold(names[ino])
        return "a removed file in " + (fold(names[parent]) if parent in names else "?")

    out = subprocess.run(["perf", "script", "-i", args.perf_data, "-F", "comm,tid,event,trace"],
                         capture_output=True, text=True, check=True).stdout
    in_sync = {}
    syncs, writes, flushes = collections.Counter(), collections.Counter(), collections.Counter()
    line_re = re.compile(r"\s*(\S.*?)\s+(\d+)\s+(\S+):\s+(.*)")
    for line in out.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        comm, tid, event, trace = m.groups()
        if event == "ext4:ext4_sync_file_enter":
            ino = int(re.search(r"ino (\d+)", trace).group(1))
            parent = int(re.search(r"parent (\d+)", trace).group(1))
            in_sync[tid] = what(ino, parent)
            syncs[in_sync[tid]] += 1
        elif event == "ext4:ext4_sync_file_exit":
            in_sync.pop(tid, None)
        elif event == "block:block_rq_issue":
            f = trace.split()
            rwbs, nbytes = f[1], f[2]
            if "W" not in rwbs and "F" not in rwbs:
                continue
            who = in_sync.get(tid, "outside a sync: " + re.sub(r"[\d/:]+", "", comm))
            if rwbs.startswith("F") and nbytes == "0":
                flushes[who] += 1
            else:
                writes[who] += 1
    n = float(args.messages)
    print("%-48s %10s %10s %10s" % ("per message", "syncs", "writes", "flushes"))
    keys = sorted(set(writes) | set(flushes) | set(syncs), key=lambda k: -(writes[k] + flushes[k]))
    for k in keys[:args.top]:
        print("%-48s %10.2f %10.2f %10.2f" % (k[:48], syncs[k] / n, writes[k] / n, flushes[k] / n))
    print("%-48s %10.2f %10.2f %10.2f" % ("all", sum(syncs.values()) / n, sum(writes.values()) / n,
                                          sum(flushes.values()) / n))


if __name__ == "__main__":
    main()
