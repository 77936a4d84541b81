# Two raw sessions on one folder, on every mail storage: what a session that
# was not yet told of messages removed by another (or, on maildir, by another
# program) answers to FETCH and STORE of them, how its next NOOP reports the
# removals (EXPUNGE before EXISTS, numbers as each removal renumbers), and
# LSUB of a subscribed folder whose parent is not subscribed, and two first
# SELECTs at once of a maildir folder filled by another program.
import os
import re
import threading
import time

import pytest

from imapwire import wire_server  # noqa: F401 (fixture)

FOLDER = "multi"
# The answer to a command by number that named a message another session
# expunged.
EXPUNGE_ISSUED = b"NO [EXPUNGEISSUED] Some of the requested messages no longer exist"
FETCH_LINE = re.compile(rb"^\* (\d+) FETCH \((.*)\)$", re.S)
UID_ITEM = re.compile(rb"\bUID (\d+)")


def message(n):
    return ("From: a@example.net\r\nTo: wire@example.org\r\nSubject: m%d\r\n"
            "Message-ID: <m%d@sessions.test>\r\n\r\nbody %d\r\n" % (n, n, n)).encode()


def fill(w, count, start=1):
    for n in range(start, start + count):
        w.cmd(["APPEND %s " % FOLDER, message(n)]).ok()


def uids_now(w):
    """The folder's UIDs in order, as a session sees it (UID SEARCH ALL)."""
    r = w.cmd("UID SEARCH ALL").ok()
    (line,) = r.lines("SEARCH")
    return [int(u) for u in line.split()[2:]]


def fetched(reply):
    """{sequence number: UID} of the FETCH responses of reply."""
    out = {}
    for line in reply.lines("FETCH"):
        m = FETCH_LINE.match(line)
        assert m, line
        u = UID_ITEM.search(m.group(2))
        out[int(m.group(1))] = int(u.group(1)) if u else None
    return out


def apply_update(known, reply):
    """known (UIDs by sequence number) after the EXPUNGE and EXISTS responses
    of reply in their order; EXPUNGE must come before any EXISTS and name a
    number the list holds, and EXISTS never shrinks the list."""
    known = list(known)
    seen_exists = False
    for line in reply.untagged:
        parts = line.split()
        if len(parts) < 3:
            continue
        if parts[2] == b"EXPUNGE":
            assert not seen_exists, ("EXPUNGE after EXISTS", reply.untagged)
            n = int(parts[1])
            assert 1 <= n <= len(known), ("EXPUNGE of a number the client does not hold", n, known, reply.untagged)
            del known[n - 1]
        elif parts[2] == b"EXISTS":
            n = int(parts[1])
            assert n >= len(known), ("EXISTS shrinks the folder without EXPUNGE", n, known, reply.untagged)
            seen_exists = True
            known += [None] * (n - len(known))
    return known


def no_update(reply):
    assert not reply.lines("EXPUNGE"), reply.untagged


def delete_as_b(b, nums):
    b.cmd("STORE %s +FLAGS.SILENT (\\Deleted)" % ",".join(str(n) for n in nums)).ok()
    b.cmd("EXPUNGE").ok()


def two_sessions(srv):
    """Sessions A and B on FOLDER of 5 messages, B having expunged 2 and 4
    (A not told); the UIDs before, and those left."""
    a, b = srv.wire(), srv.wire()
    a.cmd("CREATE %s" % FOLDER).ok()
    fill(a, 5)
    a.cmd("SELECT %s" % FOLDER).ok()
    b.cmd("SELECT %s" % FOLDER).ok()
    uids = uids_now(a)
    assert len(uids) == 5
    delete_as_b(b, [2, 4])
    left = [uids[0], uids[2], uids[4]]
    assert uids_now(b) == left
    return a, b, uids, left


def test_fetch_and_store_of_messages_expunged_by_another_session(wire_server, storage):
    a, b, uids, left = two_sessions(wire_server)
    known = list(uids)

    # FETCH by number: the messages that exist are answered under A's numbers;
    # the gone ones may come with their last data (their own UID) or not at
    # all; NO [EXPUNGEISSUED] because named messages are gone.
    r = a.cmd("FETCH 1:5 (UID FLAGS)")
    no_update(r)
    got = fetched(r)
    for n in (1, 3, 5):
        assert got.get(n) == known[n - 1], (n, r.untagged)
    for n in (2, 4):
        assert n not in got or got[n] == known[n - 1], (n, r.untagged)
    assert r.tagged.endswith(EXPUNGE_ISSUED), (r.tagged, r.untagged)
    # Only messages that exist named: OK.
    r = a.cmd("FETCH 3,5 (UID)").ok()
    assert fetched(r) == {3: known[2], 5: known[4]}
    no_update(r)
    # A gone message alone: NO.
    r = a.cmd("FETCH 2 (UID)")
    assert r.tagged.endswith(EXPUNGE_ISSUED), r.tagged
    assert fetched(r) in ({}, {2: known[1]}), r.untagged

    # UID FETCH: gone UIDs are left out, OK.
    r = a.cmd("UID FETCH %d:%d (FLAGS)" % (uids[0], uids[4])).ok()
    no_update(r)
    assert fetched(r) == {1: known[0], 3: known[2], 5: known[4]}, r.untagged
    r = a.cmd("UID FETCH %d (FLAGS)" % uids[1]).ok()
    assert fetched(r) == {}, r.untagged

    # STORE the same way: the messages that exist change, NO for the gone.
    r = a.cmd("STORE 1:5 +FLAGS (\\Flagged)")
    no_update(r)
    got = fetched(r)
    assert {1, 3, 5} <= set(got), r.untagged
    assert r.tagged.endswith(EXPUNGE_ISSUED), r.tagged
    r = a.cmd("UID STORE %d:%d +FLAGS (\\Answered)" % (uids[0], uids[4])).ok()
    no_update(r)
    assert fetched(r) == {1: known[0], 3: known[2], 5: known[4]}, r.untagged
    r = a.cmd("STORE 3 +FLAGS (\\Seen)").ok()
    flags = b.cmd("UID FETCH 1:* (FLAGS)").ok().lines("FETCH")
    assert len(flags) == 3 and all(b"\\Flagged" in f and b"\\Answered" in f for f in flags), flags

    # COPY by number of a set with a gone message copies nothing; of the
    # messages that exist, all; UID COPY leaves gone UIDs out.
    a.cmd("CREATE target").ok()
    for command, status, copied in (("COPY 1:5 target", EXPUNGE_ISSUED, []),
                                    ("COPY 2 target", EXPUNGE_ISSUED, []),
                                    ("COPY 3,5 target", b"OK", [3, 5]),
                                    ("UID COPY %d:%d target" % (uids[0], uids[4]), b"OK", [3, 5, 1, 3, 5])):
        r = a.cmd(command)
        no_update(r)
        assert status in r.tagged, (command, r.tagged)
        b.cmd("EXAMINE target").ok()
        r = b.cmd("FETCH 1:* (BODY.PEEK[HEADER.FIELDS (Message-ID)])")
        assert re.findall(rb"<m(\d+)@", b"".join(r.lines("FETCH"))) == [b"%d" % n for n in copied], command
    a.close()
    b.close()


def test_update_reports_messages_expunged_by_another_session(wire_server, storage):
    a, b, uids, left = two_sessions(wire_server)
    known = list(uids)

    # NOOP tells A of both removals before the count; its list then is the folder's.
    r = a.cmd("NOOP").ok()
    known = apply_update(known, r)
    assert known == left, (known, r.untagged)
    assert len(r.lines("EXPUNGE")) == 2
    assert fetched(a.cmd("FETCH 1:* (UID)").ok()) == {1: left[0], 2: left[1], 3: left[2]}

    # The two highest messages go, and a new one arrives, before one update.
    delete_as_b(b, [2, 3])
    fill(b, 1, start=6)
    new = uids_now(b)
    assert len(new) == 2 and new[0] == left[0]
    r = a.cmd("CHECK").ok()
    known = apply_update(known, r)
    assert len(r.lines("EXPUNGE")) == 2
    assert known[:1] == new[:1] and len(known) == 2, (known, r.untagged)
    assert fetched(a.cmd("FETCH 1:* (UID)").ok()) == {1: new[0], 2: new[1]}
    a.close()
    b.close()


# Commands by UID of a session that was not told of a message another session
# appended: {new} is its UID, {old} the first UID the session knows, {target}
# a folder of their own. The last word: what a fault would do with the new
# message (answer it, or change or copy it).
VIEW_CASES = [
    ("UID SEARCH ALL", "answer"),
    ("UID SEARCH UID {old}:*", "answer"),
    ("SEARCH ALL", "answer"),
    ("UID FETCH {new} (UID FLAGS)", "answer"),
    ("UID FETCH {old}:* (UID FLAGS)", "answer"),
    ("FETCH 1:* (UID FLAGS)", "answer"),
    ("UID STORE {new} +FLAGS (\\Flagged)", "store"),
    ("UID STORE {old}:* +FLAGS (\\Flagged)", "store"),
    ("UID COPY {new} {target}", "copy"),
    ("UID COPY {old}:* {target}", "copy"),
]


def names_message(line, seq, uid):
    """Whether an untagged response names the message of seq (its number)
    and uid: a SEARCH that lists either, a FETCH of its number or UID."""
    words = line.split()
    if words[1:2] == [b"SEARCH"]:
        return str(seq).encode() in words[2:] or str(uid).encode() in words[2:]
    m = FETCH_LINE.match(line)
    if not m:
        return False
    u = UID_ITEM.search(m.group(2))
    return int(m.group(1)) == seq or (u is not None and int(u.group(1)) == uid)


def told_and_named(reply, seq, uid):
    """(whether an EXISTS of at least seq came, whether a response named the
    message before any such EXISTS)."""
    told = False
    for line in reply.untagged:
        words = line.split()
        if words[2:3] == [b"EXISTS"] and int(words[1]) >= seq:
            told = True
        elif not told and names_message(line, seq, uid):
            return told, True
    return told, False


def message_ids(w, folder):
    """The Message-IDs of folder's messages, as B reads them (EXAMINE)."""
    w.cmd("EXAMINE %s" % folder).ok()
    r = w.cmd("FETCH 1:* (BODY.PEEK[HEADER.FIELDS (Message-ID)])")
    return sorted(re.findall(rb"<m(\d+)@sessions\.test>", b"".join(r.lines("FETCH"))))


def test_commands_by_uid_answer_from_the_session_view(wire_server, storage):
    """A selected a folder of two messages; B appends a third. Before A is
    told of it (EXISTS), no SEARCH, FETCH, STORE or COPY of A names it, sets
    its flags or copies it; after A's NOOP told of it, each does."""
    a, b = wire_server.wire(), wire_server.wire()
    faults = []
    for k, (command, effect) in enumerate(VIEW_CASES):
        folder, target = "view%d" % k, "target%d" % k
        old_n, new_n = 10 * k + 1, 10 * k + 3
        a.cmd("CREATE %s" % folder).ok()
        a.cmd("CREATE %s" % target).ok()
        for n in (old_n, old_n + 1):
            a.cmd(["APPEND %s " % folder, message(n)]).ok()
        a.cmd("SELECT %s" % folder).ok()
        old = uids_now(a)
        b.cmd(["APPEND %s " % folder, message(new_n)]).ok()
        b.cmd("EXAMINE %s" % folder).ok()
        new = uids_now(b)[-1]
        assert new > old[-1]
        text = command.format(new=new, old=old[0], target=target)
        for told_by_noop in (False, True):
            if told_by_noop:
                r = a.cmd("NOOP").ok()
                assert told_and_named(r, 3, new)[0], ("NOOP did not tell of the new message", r.untagged)
            r = a.cmd(text).ok()
            told, named = told_and_named(r, 3, new)
            told = told or told_by_noop
            if named and not told_by_noop:
                faults.append((text, "names the new message before an EXISTS", r.untagged))
            if effect == "store":
                b.cmd("EXAMINE %s" % folder).ok()
                flagged = b"\\Flagged" in b"".join(b.cmd("UID FETCH %d (FLAGS)" % new).ok().lines("FETCH"))
                if flagged != told:
                    faults.append((text, "flags of the new message changed: %s, told: %s" % (flagged, told)))
            elif effect == "copy":
                copied = b"%d" % new_n in message_ids(b, target)
                if copied != told:
                    faults.append((text, "new message copied: %s, told: %s" % (copied, told)))
            elif told_by_noop and not any(names_message(line, 3, new) for line in r.untagged):
                faults.append((text, "does not name the new message after NOOP told of it", r.untagged))
        if effect == "copy":
            copies = message_ids(b, target)
            for n in (old_n, old_n + 1):
                if "{old}" in command and b"%d" % n not in copies:
                    faults.append((text, "message %d not copied" % n, copies))
    assert faults == [], faults
    a.close()
    b.close()


def message_files(root, subject):
    """The stored files of the messages with subject (maildir)."""
    out = []
    for d, _, files in os.walk(root):
        if os.path.basename(d) != "cur":
            continue
        for path in (os.path.join(d, n) for n in files):
            with open(path, "rb") as f:
                if re.search(rb"(?m)^Subject: %s\r?$" % subject, f.read()):
                    out.append(path)
    return out


@pytest.mark.parametrize("storage", ["maildir"], indirect=True)
def test_maildir_file_removed_by_another_program(wire_server, storage):
    a = wire_server.wire()
    a.cmd("CREATE %s" % FOLDER).ok()
    fill(a, 4)
    a.cmd("SELECT %s" % FOLDER).ok()
    uids = uids_now(a)
    a.cmd("FETCH 1:* (FLAGS)").ok()  # the files are in cur/ once seen
    (path,) = message_files(wire_server.dirs["mail"], b"m3")
    os.remove(path)
    r = a.cmd("NOOP").ok()
    known = apply_update(uids, r)
    assert known == [uids[0], uids[1], uids[3]], (known, r.untagged)
    a.close()


PLACED = 1500  # files; the first look adds their rows many to a statement


def place_files(srv):
    """PLACED message files in cur/ of the folder "placed", made as another
    program would (the user's maildir made by a first login)."""
    (inbox,) = [d for d, _, _ in os.walk(srv.dirs["mail"]) if os.path.basename(d) == ".maildir"]
    folder = os.path.join(inbox, ".placed")
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(folder, sub))
    for n in range(PLACED):
        with open(os.path.join(folder, "cur", "%d.M%dP1.placed:2," % (1700000000 + n, n)), "wb") as f:
            f.write(message(n))


def subjects_by_uid(w):
    out = {}
    for line in w.cmd("UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (Subject)])").ok().lines("FETCH"):
        m = re.search(rb"UID (\d+).*Subject: m(\d+)", line, re.S)
        assert m, line
        out[int(m.group(1))] = int(m.group(2))
    return out


@pytest.mark.parametrize("storage", ["maildir"], indirect=True)
def test_server_killed_after_a_first_select_keeps_the_uids(wire_server, storage):
    """The rows a first SELECT of placed files gives them (committed without
    a sync, checkpointed beside the command) and a message appended right
    after it are those a server killed then (SIGKILL) finds on its restart,
    while another session looks at the folder meanwhile."""
    a, b = wire_server.wire(), wire_server.wire()
    place_files(wire_server)
    a.cmd("SELECT placed").ok()
    b.cmd("EXAMINE placed").ok()
    a.cmd(["APPEND placed ", message(PLACED)]).ok()
    b.cmd("NOOP").ok()
    before = subjects_by_uid(b)
    assert before == {n + 1: n for n in range(PLACED + 1)}
    wire_server.proc.kill()
    wire_server.proc.wait(timeout=30)
    wire_server.errf.close()
    wire_server.log = wire_server.log + ".2"
    wire_server.start(wait_for=wire_server.ports["imap"])
    c = wire_server.wire()
    r = c.cmd("SELECT placed").ok()
    assert [int(line.split()[1]) for line in r.lines("EXISTS")] == [PLACED + 1]
    assert subjects_by_uid(c) == before
    c.close()


@pytest.mark.parametrize("storage", ["maildir"], indirect=True)
def test_first_selects_at_once_of_placed_files_agree(wire_server, storage):
    """Two sessions SELECT at once a maildir folder that another program made
    and filled and the server never opened: both see every file, under the
    same UID, numbered in the order of the file names."""
    first = wire_server.wire()
    place_files(wire_server)
    sessions = [first, wire_server.wire()]
    start = threading.Barrier(len(sessions))
    seen = [None] * len(sessions)

    def select(k):
        w = sessions[k]
        start.wait()
        r = w.cmd("SELECT placed").ok()
        exists = [int(line.split()[1]) for line in r.lines("EXISTS")]
        subjects = {}
        for line in w.cmd("UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (Subject)])").ok().lines("FETCH"):
            m = re.search(rb"^\* (\d+) FETCH .*UID (\d+).*Subject: m(\d+)", line, re.S)
            assert m, line
            subjects[int(m.group(3))] = (int(m.group(1)), int(m.group(2)))
        seen[k] = (exists, subjects)

    threads = [threading.Thread(target=select, args=(k,)) for k in range(len(sessions))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    want = {n: (n + 1, n + 1) for n in range(PLACED)}  # subject: (number, UID)
    for exists, subjects in seen:
        assert exists == [PLACED]
        assert subjects == want
    for w in sessions:
        w.close()


def flags_now(w):
    """{UID: sorted flags} of every message as a session sees it (\\Recent,
    which only one session is given, left out)."""
    out = {}
    for line in w.cmd("FETCH 1:* (UID FLAGS)").ok().lines("FETCH"):
        m = re.search(rb"UID (\d+)", line)
        f = re.search(rb"FLAGS \(([^)]*)\)", line)
        out[int(m.group(1))] = sorted(x for x in f.group(1).split() if x != b"\\Recent")
    return out


def change_store(b, root):
    b.cmd("STORE 2 +FLAGS (\\Flagged)").ok()


def change_append(b, root):
    b.cmd(["APPEND %s (\\Seen) " % FOLDER, message(9)]).ok()


def change_copy(b, root):
    b.cmd("SELECT other").ok()
    b.cmd("COPY 1 %s" % FOLDER).ok()
    b.cmd("SELECT %s" % FOLDER).ok()


def change_expunge(b, root):
    delete_as_b(b, [3])


def change_store_then_rename_by_hand(b, root):
    b.cmd("STORE 1 +FLAGS (\\Answered)").ok()
    (path,) = message_files(root, b"m4")
    os.rename(path, path[:path.rindex(",") + 1] + "S")
    # Where the file system's timestamps are coarse, the rename may leave the
    # directory's time as the STORE set it: the server then reads the folder
    # again once it has been quiet for a second.
    time.sleep(1.2)


# A change by one session, then the other session's NOOP and FETCH: each
# kind of change of this server is seen by the other session (on maildir
# followed without a new read of the folder), and so is a rename by another
# program right after one.
SEEN_CASES = [
    ("STORE", change_store, lambda u: {u[1]: ["\\Flagged"]}, 0),
    ("APPEND", change_append, lambda u: {"new": ["\\Seen"]}, 0),
    ("COPY into it", change_copy, lambda u: {"new": []}, 0),
    ("EXPUNGE", change_expunge, lambda u: {u[2]: None}, 1),
    ("STORE, then a rename by another program", change_store_then_rename_by_hand,
     lambda u: {u[0]: ["\\Answered"], u[3]: ["\\Seen"]}, 0),
]


@pytest.mark.parametrize("case", SEEN_CASES, ids=[c[0] for c in SEEN_CASES])
@pytest.mark.parametrize("storage", ["maildir"], indirect=True)
def test_each_change_of_another_session_is_seen(wire_server, storage, case):
    name, change, want, expunged = case
    a, b = wire_server.wire(), wire_server.wire()
    a.cmd("CREATE %s" % FOLDER).ok()
    a.cmd("CREATE other").ok()
    fill(a, 4)
    a.cmd(["APPEND other ", message(8)]).ok()
    a.cmd("SELECT %s" % FOLDER).ok()
    b.cmd("SELECT %s" % FOLDER).ok()
    uids = uids_now(a)
    before = flags_now(a)
    change(b, wire_server.dirs["mail"])
    r = a.cmd("NOOP").ok()
    known = apply_update(uids, r)
    assert len(r.lines("EXPUNGE")) == expunged, r.untagged
    after = flags_now(a)
    expect = dict(before)
    for uid, flags in want(uids).items():
        if uid == "new":
            (uid,) = set(after) - set(before)
            assert len(known) == len(uids) + 1, (known, r.untagged)
        if flags is None:
            del expect[uid]
        else:
            expect[uid] = sorted(f.encode() for f in flags)
    assert after == expect, (name, after, expect)
    assert after == flags_now(b)
    a.close()
    b.close()


LSUB_CASES = [
    # subscribed, pattern, expected (attributes, name) of the answer
    (["a.b"], "%", [("\\Noselect", "a")]),
    (["a.b"], "*", [("", "a.b")]),
    (["a", "a.b"], "%", [("", "a")]),
    (["a.b"], "a.%", [("", "a.b")]),
    (["x.y.z"], "x.%", [("\\Noselect", "x.y")]),
]


def test_lsub_of_a_child_without_its_parent(wire_server, storage):
    a = wire_server.wire()
    sep = a.cmd('LIST "" ""').ok().lines("LIST")[0].split(b'"')[1].decode()
    for name in ("a", "a.b", "x", "x.y", "x.y.z"):
        a.cmd("CREATE %s" % name.replace(".", sep)).ok()
    for subscribed, pattern, expected in LSUB_CASES:
        for name in ("a", "a.b", "x", "x.y", "x.y.z"):
            a.cmd("UNSUBSCRIBE %s" % name.replace(".", sep))
        for name in subscribed:
            a.cmd("SUBSCRIBE %s" % name.replace(".", sep)).ok()
        r = a.cmd('LSUB "" "%s"' % pattern.replace(".", sep)).ok()
        got = []
        for line in r.lines("LSUB"):
            m = re.match(rb'^\* LSUB \(([^)]*)\) "[^"]*" "?([^"]*)"?$', line)
            assert m, line
            if m.group(2) != b"INBOX":
                got.append((m.group(1).decode(), m.group(2).decode()))
        want = [(attrs, name.replace(".", sep)) for attrs, name in expected]
        assert sorted(got) == sorted(want), (subscribed, pattern, r.untagged)
    a.close()


# Not on the CockroachDB stand-in: PostgreSQL at SERIALIZABLE neither retries
# a single statement by itself nor raises a restarted transaction's priority,
# as a cluster does, so four sessions on the same five rows fail statements
# there (SQLSTATE 40001) that a cluster would have retried.
@pytest.mark.parametrize("storage", ["maildir", "pg"], indirect=True)
def test_sessions_changing_flags_of_the_same_messages_at_once(wire_server, storage):
    """Four sessions STORE, COPY and FETCH the same five messages at once,
    nothing expunged: every command answers OK (a flag change by one session
    renames the message's file on maildir under the others), each COPY copies
    all five, and no flag change is lost to another's."""
    import threading
    w = wire_server.wire()
    w.cmd("CREATE %s" % FOLDER).ok()
    w.cmd("CREATE target").ok()
    fill(w, 5)
    w.close()
    rounds, failures, copies = 150, [], []
    flags = ["\\Seen", "\\Flagged", "\\Answered", "$Mine"]

    def client(k):
        c = wire_server.wire()
        c.cmd("SELECT %s" % FOLDER).ok()
        for i in range(rounds):
            for cmd in ("STORE 1:5 %sFLAGS (%s)" % ("+-"[(i // 4 + k) % 2], flags[(i + k) % 4]),
                        "FETCH 1:5 (FLAGS BODY.PEEK[])", "COPY 1:5 target"):
                if cmd.startswith("COPY") and i % 4:
                    continue
                r = c.cmd(cmd)
                if r.status != "OK":
                    failures.append((cmd, r.tagged))
                elif cmd.startswith("COPY"):
                    copies.append(5)
                elif cmd.startswith("FETCH"):
                    bodies = [f for f in r.lines("FETCH") if b"BODY[]" in f]
                    if len(bodies) != 5:
                        failures.append((cmd, r.untagged))
        # The last word of each session on each flag, kept by a final +FLAGS.
        c.cmd("STORE 1:5 +FLAGS (\\Draft)").ok()
        c.close()

    threads = [threading.Thread(target=client, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [], (failures[:5], wire_server.output()[-3000:])
    w = wire_server.wire()
    st = w.cmd("STATUS target (MESSAGES)").ok().untagged[0]
    assert b"MESSAGES %d" % sum(copies) in st, (st, sum(copies))
    w.cmd("SELECT %s" % FOLDER).ok()
    r = w.cmd("FETCH 1:* (FLAGS BODY.PEEK[TEXT])").ok()
    lines = r.lines("FETCH")
    assert len(lines) == 5 and all(b"\\Draft" in f for f in lines), lines
    assert sorted(re.findall(rb"body (\d+)", b"".join(lines))) == [b"1", b"2", b"3", b"4", b"5"]
    w.close()


@pytest.mark.parametrize("storage", ["pg", "crdb"], indirect=True)
def test_fetch_of_a_large_folder_while_another_session_changes_it(wire_server, storage):
    """A reads the flags of a folder of more messages than one statement
    reads (several statements side by side) again and again while B changes
    flags in each part of it and appends and expunges a message: each answer
    numbers every message once, in UID order, with flags as they were before
    or after each change, and A learns the end state."""
    import threading
    count = 4500
    w = wire_server.wire()
    w.cmd("CREATE %s" % FOLDER).ok()
    fill(w, count)
    w.close()
    a, b = wire_server.wire(), wire_server.wire()
    a.cmd("SELECT %s" % FOLDER).ok()
    b.cmd("SELECT %s" % FOLDER).ok()
    watched = (1, 1500, 3100, count)  # one in each statement's part of the folder
    done, problems = threading.Event(), []

    def change():
        try:
            for i in range(20):
                sign = "+-"[i % 2]
                b.cmd("STORE %s %sFLAGS (\\Flagged $Mark)" % (",".join(map(str, watched)), sign)).ok()
            b.cmd("STORE %s +FLAGS (\\Answered)" % ",".join(map(str, watched))).ok()
            fill(b, 1, start=count + 1)
            b.cmd("STORE %d +FLAGS.SILENT (\\Deleted)" % (count + 1)).ok()
            b.cmd("EXPUNGE").ok()
        except Exception as e:  # reported by the main thread
            problems.append(repr(e))
        finally:
            done.set()

    t = threading.Thread(target=change)
    t.start()
    reads = 0
    while not done.is_set() or reads < 3:
        r = a.cmd("FETCH 1:%d (UID FLAGS)" % count).ok()
        # The answers, not what A is told of B's changes meanwhile.
        lines = [m for m in map(FETCH_LINE.match, r.lines("FETCH")) if UID_ITEM.search(m.group(2))]
        nums = [int(m.group(1)) for m in lines]
        assert nums == list(range(1, count + 1)), (len(nums), nums[:3], nums[-3:])
        uids = [int(UID_ITEM.search(m.group(2)).group(1)) for m in lines]
        assert uids == sorted(set(uids)), "UIDs out of order"
        for n in watched:
            flags = lines[n - 1].group(2)
            assert (b"\\Flagged" in flags) == (b"$Mark" in flags), (n, flags)
        reads += 1
    t.join()
    assert problems == [], problems
    a.cmd("NOOP").ok()
    r = a.cmd("FETCH 1:* (FLAGS)").ok()
    lines = r.lines("FETCH")
    assert len(lines) == count, len(lines)
    for n in watched:
        assert b"\\Answered" in lines[n - 1] and b"$Mark" not in lines[n - 1], lines[n - 1]
    a.close()
    b.close()
