"""SEARCH by the flag keys on every mail storage, against the flags FETCH
shows: after each way a flag changes (APPEND with flags, STORE adding,
removing and replacing them in any case, FETCH of a body setting \\Seen,
COPY, delivery, EXPUNGE), and after sessions changed \\Seen of the same
messages at once beside another expunging."""
import re
import smtplib
import threading
import time

import pytest

from imapwire import wire_server  # noqa: F401 (fixture)

FETCH_LINE = re.compile(rb"^\* (\d+) FETCH \(.*?UID (\d+).*?FLAGS \(([^)]*)\)", re.S)
FETCH_LINE_FLAGS_FIRST = re.compile(rb"^\* (\d+) FETCH \(.*?FLAGS \(([^)]*)\).*?UID (\d+)", re.S)

# criteria -> whether a message with these (lower-cased) flags matches
KEYS = {
    "UNSEEN": lambda f: "\\seen" not in f,
    "SEEN": lambda f: "\\seen" in f,
    "NOT SEEN": lambda f: "\\seen" not in f,
    "FLAGGED": lambda f: "\\flagged" in f,
    "UNFLAGGED": lambda f: "\\flagged" not in f,
    "DELETED": lambda f: "\\deleted" in f,
    "UNDELETED": lambda f: "\\deleted" not in f,
    "KEYWORD $Work": lambda f: "$work" in f,
    "UNKEYWORD $work": lambda f: "$work" not in f,
    "UNSEEN FLAGGED": lambda f: "\\seen" not in f and "\\flagged" in f,
    "OR SEEN DELETED": lambda f: "\\seen" in f or "\\deleted" in f,
    "NOT (UNSEEN UNDELETED)": lambda f: not ("\\seen" not in f and "\\deleted" not in f),
}


def msg(n):
    return ("From: a@example.net\r\nTo: wire@example.org\r\nSubject: m%d\r\n"
            "Message-ID: <m%d@flags.test>\r\n\r\nbody %d\r\n" % (n, n, n)).encode()


def flags_now(w):
    """[(UID, set of lower-cased flags but \\Recent)] of the selected folder
    in order, as FETCH shows them."""
    out = []
    for line in w.cmd("FETCH 1:* (UID FLAGS)").ok().lines("FETCH"):
        m = FETCH_LINE.match(line)
        if m:
            out.append((int(m.group(2)), set(m.group(3).decode().lower().split()) - {"\\recent"}))
        else:
            m = FETCH_LINE_FLAGS_FIRST.match(line)
            assert m, line
            out.append((int(m.group(3)), set(m.group(2).decode().lower().split()) - {"\\recent"}))
    return out


def searched(w, command):
    (line,) = w.cmd(command).ok().lines("SEARCH")
    return [int(v) for v in line.split()[2:]]


def check(w, folder, step):
    """Every key of KEYS answers, by UID and by number, the messages whose
    flags FETCH shows to match it; the flags the caller can then test."""
    w.cmd("SELECT %s" % folder).ok()
    now = flags_now(w)
    for criteria, match in KEYS.items():
        want = [uid for uid, f in now if match(f)]
        assert searched(w, "UID SEARCH " + criteria) == want, (step, folder, criteria, now)
        nums = [i + 1 for i, (_, f) in enumerate(now) if match(f)]
        assert searched(w, "SEARCH " + criteria) == nums, (step, folder, criteria, now)
    return now


def test_flag_searches_follow_every_flag_change(wire_server, storage):
    w = wire_server.wire()
    other = wire_server.wire()  # a second session on the folder, told of nothing
    w.cmd("CREATE box").ok()
    w.cmd("CREATE target").ok()
    for n, flags in enumerate(["\\Seen", "", "\\SEEN \\Flagged", "$Work", "\\Deleted \\seen", "\\Flagged"], 1):
        w.cmd(["APPEND box (%s) " % flags, msg(n)]).ok()
    other.cmd("SELECT box").ok()
    now = check(w, "box", "append")
    assert [("\\seen" in f) for _, f in now] == [True, False, True, False, True, False]
    uids = [u for u, _ in now]
    steps = [
        ("STORE 2 +FLAGS (\\Seen)", lambda f: f[1] >= {"\\seen"}),
        ("STORE 1 -FLAGS (\\SEEN)", lambda f: "\\seen" not in f[0]),
        ("STORE 3 FLAGS ($Work)", lambda f: f[2] == {"$work"}),
        ("UID STORE %d +FLAGS.SILENT (\\sEEn \\Flagged)" % uids[3], lambda f: f[3] >= {"\\seen", "\\flagged"}),
        ("STORE 4 -FLAGS.SILENT (\\Flagged)", lambda f: f[3] >= {"\\seen"}),
        ("STORE 2 FLAGS ()", lambda f: f[1] == set()),
        ("FETCH 6 BODY.PEEK[]", lambda f: "\\seen" not in f[5]),
        ("FETCH 6 BODY[]", lambda f: "\\seen" in f[5]),
        ("FETCH 1 BODY[TEXT]", lambda f: "\\seen" in f[0]),
    ]
    for command, holds in steps:
        w.cmd(command).ok()
        got = [f for _, f in check(w, "box", command)]
        assert holds(got), (command, got)
        # The other session's SEARCH sees the change too.
        assert searched(other, "UID SEARCH UNSEEN") == [u for u, f in zip(uids, got) if "\\seen" not in f], command
    # COPY keeps the flags, \Seen with them.
    w.cmd("STORE 2 +FLAGS (\\Seen)").ok()
    box = check(w, "box", "before copy")
    w.cmd("COPY 1:* target").ok()
    copied = check(w, "target", "copy")
    assert [f for _, f in copied] == [f for _, f in box]
    # A delivered message is unseen.
    w.cmd("CLOSE").ok()
    with smtplib.SMTP("127.0.0.1", wire_server.ports["smtp"], timeout=20) as s:
        s.sendmail("a@example.net", ["wire@example.org"], msg(99))
    deadline = time.time() + 20
    while b"MESSAGES 1" not in w.cmd("STATUS INBOX (MESSAGES)").ok().untagged[0]:
        assert time.time() < deadline, wire_server.output()[-3000:]
        time.sleep(0.1)
    inbox = check(w, "INBOX", "delivery")
    assert len(inbox) == 1 and "\\seen" not in inbox[0][1]
    w.cmd("FETCH 1 RFC822").ok()
    assert "\\seen" in check(w, "INBOX", "delivery read")[0][1]
    # EXPUNGE leaves the others as they were.
    w.cmd("SELECT box").ok()
    w.cmd("STORE 1,4 +FLAGS (\\Deleted)").ok()
    w.cmd("EXPUNGE").ok()
    after = check(w, "box", "expunge")
    assert len(after) == 3
    w.close()
    other.close()


# Not on the CockroachDB stand-in: PostgreSQL at SERIALIZABLE fails the
# statements of sessions on the same rows that a cluster would retry.
@pytest.mark.parametrize("storage", ["maildir", "pg"], indirect=True)
def test_flag_searches_after_sessions_change_seen_at_once(wire_server, storage):
    """Three sessions add and remove \\Seen on the same messages, read bodies
    and search while a fourth appends seen messages, marks them deleted and
    expunges them: every command answers OK, and afterwards the flag keys
    answer what FETCH shows."""
    w = wire_server.wire()
    w.cmd("CREATE box").ok()
    w.cmd("CREATE target").ok()
    for n in range(1, 13):
        w.cmd(["APPEND box (%s) " % ("\\Seen" if n % 2 else ""), msg(n)]).ok()
    w.cmd("SELECT box").ok()
    last = searched(w, "UID SEARCH ALL")[-1]
    w.close()
    rounds, failures = 60, []

    def changer(k):
        c = wire_server.wire()
        c.cmd("SELECT box").ok()
        for i in range(rounds):
            lo = 1 + (i + k) % 6
            for cmd in ("UID STORE 1:* %sFLAGS.SILENT (\\Seen)" % "+-"[(i + k) % 2],
                        "STORE %d:%d %sFLAGS (\\Seen \\Flagged)" % (lo, lo + 6, "-+"[(i + k) % 2]),
                        "FETCH %d BODY[TEXT]" % lo, "SEARCH UNSEEN", "UID SEARCH SEEN FLAGGED",
                        "COPY %d target" % lo if i % 10 == k else "NOOP"):
                r = c.cmd(cmd)
                if r.status != "OK":
                    failures.append((k, cmd, r.tagged))
        c.close()

    def expunger():
        c = wire_server.wire()
        c.cmd("SELECT box").ok()
        for i in range(rounds // 2):
            for cmd in (["APPEND box (\\Seen) ", msg(100 + i)], "NOOP", "UID STORE %d:* +FLAGS.SILENT (\\Deleted)" % (last + 1),
                        "EXPUNGE"):
                r = c.cmd(cmd)
                if r.status != "OK":
                    failures.append(("expunger", cmd, r.tagged))
        c.close()

    threads = [threading.Thread(target=changer, args=(k,)) for k in range(3)] + [threading.Thread(target=expunger)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [], (failures[:5], wire_server.output()[-3000:])
    w = wire_server.wire()
    assert len(check(w, "box", "after")) == 12
    check(w, "target", "after")
    w.close()
