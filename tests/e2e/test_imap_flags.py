# Keywords and \Recent with several sessions of one user on every mail
# storage: a keyword is announced (FLAGS, PERMANENTFLAGS) before a FETCH
# shows it, whichever session made it; each new message is recent in exactly
# one session.
import re
import threading

from imapwire import wire_server  # noqa: F401 (fixture)

SYSTEM = [b"\\Answered", b"\\Flagged", b"\\Deleted", b"\\Seen", b"\\Draft"]
FLAG_LIST = re.compile(rb"FLAGS \(([^)]*)\)")
UID = re.compile(rb"UID (\d+)")


def msg(subject):
    return b"From: a@example.org\r\nTo: wire@example.org\r\nSubject: %s\r\n\r\nbody %s\r\n" % (subject, subject)


def append(w, folder, flags, subject):
    return w.cmd(["APPEND %s (%s) " % (folder, flags), msg(subject)]).ok()


class Stream:
    """Every untagged response one session received, in order, across its
    commands."""

    def __init__(self, wire):
        self.wire, self.seen = wire, []

    def cmd(self, command):
        r = self.wire.cmd(command).ok()
        self.seen.extend(r.untagged)
        return r

    def first(self, pred):
        return next((i for i, u in enumerate(self.seen) if pred(u)), None)

    def announced_before_fetch(self, kw):
        """The index of the first FLAGS and PERMANENTFLAGS naming kw, and of
        the first FETCH naming it (each None when absent)."""
        def names(u):
            m = FLAG_LIST.search(u) if not u.startswith(b"* OK [PERMANENTFLAGS") else re.search(rb"\(([^)]*)\)", u)
            return m is not None and kw in m.group(1).split()
        flags = self.first(lambda u: u.startswith(b"* FLAGS ") and names(u))
        perm = self.first(lambda u: u.startswith(b"* OK [PERMANENTFLAGS ") and names(u))
        fetch = self.first(lambda u: b" FETCH " in u and names(u))
        return flags, perm, fetch


def assert_announced(stream, kw):
    flags, perm, fetch = stream.announced_before_fetch(kw)
    assert fetch is not None, (kw, stream.seen)
    assert flags is not None and flags < fetch, (kw, stream.seen)
    assert perm is not None and perm < fetch, (kw, stream.seen)
    # The FLAGS line names the system flags beside the keywords.
    line = stream.seen[flags]
    assert all(f in FLAG_LIST.search(line).group(1).split() for f in SYSTEM), line
    assert b"\\*)]" in stream.seen[perm], stream.seen[perm]


def test_new_keywords_are_announced_before_a_fetch_shows_them(wire_server, storage):
    a, b = Stream(wire_server.wire()), Stream(wire_server.wire())
    append(a.wire, "INBOX", "", b"m1")
    a.cmd("SELECT INBOX")
    # This session's STORE makes the keyword: its own answer announces it.
    a.cmd("STORE 1 +FLAGS (kwstore)")
    assert_announced(a, b"kwstore")
    # An APPEND with a new keyword into the selected folder: its answer
    # announces the keyword before the FETCH that shows it.
    a.cmd(["APPEND INBOX (kwappend) ", msg(b"m2")])
    a.cmd("FETCH 1:* (FLAGS)")
    assert_announced(a, b"kwappend")

    # Another session's STORE on a message this session knows: announced by
    # the next command before the FETCH lines, without a NOOP first.
    b.cmd("SELECT INBOX")
    b.cmd("STORE 1 +FLAGS (kwother)")
    a.cmd("FETCH 1 (FLAGS)")
    assert_announced(a, b"kwother")

    # A COPY by another session of a message with a keyword into the folder
    # this session has selected.
    b.cmd("CREATE Src")
    append(b.wire, "Src", "kwcopy", b"c1")
    b.cmd("SELECT Src")
    b.cmd("COPY 1 INBOX")
    a.cmd("NOOP")
    a.cmd("FETCH 1:* (FLAGS)")
    assert_announced(a, b"kwcopy")

    # SELECT lists every keyword of the folder, in FLAGS and PERMANENTFLAGS.
    c = wire_server.wire()
    r = c.cmd("SELECT INBOX").ok()
    (flags,) = r.lines("FLAGS")
    (perm,) = [u for u in r.untagged if u.startswith(b"* OK [PERMANENTFLAGS")]
    for kw in [b"kwstore", b"kwappend", b"kwother", b"kwcopy"] + SYSTEM:
        assert kw in FLAG_LIST.search(flags).group(1).split(), flags
        assert kw in perm, perm
    for w in (a.wire, b.wire, c):
        w.close()


def recent_uids(w):
    """The UIDs that FETCH shows as \\Recent in the session's selected folder."""
    out = set()
    for u in w.cmd("UID FETCH 1:* (FLAGS)").ok().lines("FETCH"):
        if b"\\Recent" in FLAG_LIST.search(u).group(1).split():
            out.add(int(UID.search(u).group(1)))
    return out


def folder_uids(w, folder):
    """Every UID of the folder, through an EXAMINE (which takes no recent
    state)."""
    w.cmd("EXAMINE %s" % folder).ok()
    return {int(UID.search(u).group(1)) for u in w.cmd("UID FETCH 1:* (UID)").ok().lines("FETCH")}


def count(reply, word):
    (line,) = reply.lines(word)
    return int(line.split()[1])


def status_recent(w, folder):
    (line,) = w.cmd("STATUS %s (RECENT MESSAGES)" % folder).ok().lines("STATUS")
    return int(re.search(rb"RECENT (\d+)", line).group(1))


def uid_search(w, criteria):
    (line,) = w.cmd("UID SEARCH " + criteria).ok().lines("SEARCH")
    return sorted(int(v) for v in line.split()[2:])


def test_each_new_message_is_recent_in_one_session(wire_server, storage):
    a, b, c = wire_server.wire(), wire_server.wire(), wire_server.wire()

    # B has the folder selected when A appends: B is told first and holds the
    # message as recent; a later SELECT by A or C, or by B again, does not.
    a.cmd("CREATE R1").ok()
    b.cmd("SELECT R1").ok()
    append(a, "R1", "", b"r1")
    r = b.cmd("NOOP").ok()
    assert (count(r, "EXISTS"), count(r, "RECENT")) == (1, 1), r.untagged
    new = recent_uids(b)
    assert len(new) == 1
    assert status_recent(a, "R1") == 0
    for w in (a, c):
        r = w.cmd("SELECT R1").ok()
        assert count(r, "RECENT") == 0, r.untagged
        assert recent_uids(w) == set()
    assert recent_uids(b) == new, "the session keeps its recent messages"
    r = b.cmd("SELECT R1").ok()
    assert count(r, "RECENT") == 0 and recent_uids(b) == set(), r.untagged

    # Nobody has the folder selected: STATUS and EXAMINE count the new
    # messages and leave them recent for the first SELECT.
    a.cmd("CREATE R2").ok()
    append(a, "R2", "", b"s1")
    append(a, "R2", "\\Seen", b"s2")
    assert status_recent(b, "R2") == 2
    r = c.cmd("EXAMINE R2").ok()
    assert count(r, "RECENT") == 2, r.untagged
    r = b.cmd("SELECT R2").ok()
    assert count(r, "RECENT") == 2, r.untagged
    assert recent_uids(b) == folder_uids(c, "R2")
    # NEW is recent and unseen, OLD not recent: in the session that holds
    # them and in one that does not.
    uids = sorted(recent_uids(b))
    assert (uid_search(b, "RECENT"), uid_search(b, "NEW"), uid_search(b, "OLD")) == (uids, uids[:1], [])
    assert status_recent(a, "R2") == 0
    r = a.cmd("SELECT R2").ok()
    assert count(r, "RECENT") == 0, r.untagged
    assert (uid_search(a, "RECENT"), uid_search(a, "NEW"), uid_search(a, "OLD")) == ([], [], uids)
    for w in (a, b, c):
        w.close()


def test_sessions_selecting_at_once_share_out_the_recent_messages(wire_server, storage):
    # The appending session never selects the folder.
    ws, feed, look = [wire_server.wire() for _ in range(3)], wire_server.wire(), wire_server.wire()
    feed.cmd("CREATE R3").ok()
    before = set()
    for _ in range(4):
        for _ in range(3):
            append(feed, "R3", "", b"p")
        now = folder_uids(look, "R3")
        new, before = now - before, now
        got = [None] * len(ws)
        start = threading.Barrier(len(ws))

        def run(i):
            start.wait()
            r = ws[i].cmd("SELECT R3").ok()
            got[i] = (count(r, "RECENT"), recent_uids(ws[i]))

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(ws))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sets = [s for _, s in got]
        assert [n for n, _ in got] == [len(s) for s in sets], got
        assert set().union(*sets) == new, got
        assert sum(len(s) for s in sets) == len(new), got
    for w in ws + [feed, look]:
        w.close()
