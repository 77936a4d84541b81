"""What a session keeps between messages and commands stays right when another
session changes the folder, on every mail storage: FETCH FLAGS over messages
of many flag sets in a row, after another session stored new flags and a
keyword the folder did not know; SEARCH by a header key over messages whose
headers the folder keeps, after another session added and expunged some."""
import re

from imapwire import wire_server  # noqa: F401 (fixture)

FLAGSETS = ["\\Seen", "\\Seen \\Flagged", "\\Seen", "", "cachekw", "\\Seen", "\\Answered \\Seen", ""]

FETCH_FLAGS = re.compile(rb"^\* (\d+) FETCH \(FLAGS \(([^)]*)\)\)$")


def message(subject):
    return ("From: a@example.org\r\nSubject: %s\r\n\r\nbody\r\n" % subject).encode()


def flags_by_number(reply):
    assert reply.ok(), reply.tagged
    out = {}
    for line in reply.untagged:
        m = FETCH_FLAGS.match(line)
        if m:
            out[int(m.group(1))] = set(m.group(2).decode().split()) - {"\\Recent"}
    return out


def searched(reply):
    assert reply.ok(), reply.tagged
    (line,) = [u for u in reply.untagged if u.startswith(b"* SEARCH")]
    return [int(n) for n in line.split()[2:]]


def test_flags_and_header_search_follow_the_other_session(wire_server, storage):
    a, b = wire_server.wire(), wire_server.wire()
    for i, flags in enumerate(FLAGSETS):
        assert a.cmd(["APPEND INBOX (%s) " % flags, message("invoice %d" % i if i % 2 else "note %d" % i)]).ok()
    assert b.cmd("SELECT INBOX").ok()
    want = {i + 1: set(f.split()) for i, f in enumerate(FLAGSETS)}
    assert flags_by_number(b.cmd("FETCH 1:* FLAGS")) == want

    # Another session changes flags of messages whose letter sets b rendered
    # last, and names a keyword the folder did not know.
    assert a.cmd("SELECT INBOX").ok()
    assert a.cmd("STORE 2 +FLAGS (newkw)").ok()
    assert a.cmd("STORE 3 -FLAGS (\\Seen)").ok()
    assert a.cmd("STORE 4 +FLAGS (\\Seen cachekw)").ok()
    want[2] |= {"newkw"}
    want[3] -= {"\\Seen"}
    want[4] |= {"\\Seen", "cachekw"}
    assert flags_by_number(b.cmd("FETCH 1:* FLAGS")) == want
    assert flags_by_number(b.cmd("FETCH 2:4 FLAGS")) == {n: want[n] for n in (2, 3, 4)}

    # Header keys twice (the second search reads the headers the folder
    # kept), then again after another session added and expunged messages;
    # a field name in another case, a value folded over lines.
    folded = b"From: a@example.org\r\nSUBJECT: a folded\r\n\t invoice \r\n line\r\n\r\nbody\r\n"
    assert a.cmd(["APPEND INBOX () ", folded]).ok()
    assert b.cmd("NOOP").ok()
    for _ in range(2):
        assert searched(b.cmd("SEARCH SUBJECT invoice")) == [2, 4, 6, 8, 9]
        assert searched(b.cmd("SEARCH SUBJECT line")) == [9]
        assert searched(b.cmd('SEARCH HEADER subject "a FOLDED"')) == [9]
    assert searched(b.cmd("UID SEARCH SUBJECT invoice")) == searched(b.cmd("UID SEARCH SUBJECT invoice"))
    uids = searched(b.cmd("UID SEARCH SUBJECT invoice"))
    assert a.cmd(["APPEND INBOX () ", message("late invoice")]).ok()
    assert a.cmd("STORE 2 +FLAGS.SILENT (\\Deleted)").ok()
    assert a.cmd("EXPUNGE").ok()
    assert b.cmd("NOOP").ok()
    got = searched(b.cmd("UID SEARCH SUBJECT invoice"))
    assert got[:-1] == uids[1:] and got[-1] > uids[-1]
    assert searched(b.cmd("SEARCH SUBJECT NOTE")) == [1, 2, 4, 6]
    assert searched(b.cmd("SEARCH SUBJECT line")) == [8]
    a.close()
    b.close()
