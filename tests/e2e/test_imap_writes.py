# How answers reach the client's socket, on every mail storage: a short
# command's untagged lines and its tagged line come in one TCP segment (one
# write of the server), so that the client wakes once per answer; BYE still
# goes out before the connection closes.
import socket
import struct

import pytest

from imapwire import Wire, wire_server  # noqa: F401 (fixture)

# struct tcp_info of Linux: tcpi_data_segs_in, the segments with data received.
DATA_SEGS_IN = 152


def data_segments_in(sock):
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    return struct.unpack_from("I", info, DATA_SEGS_IN)[0]


def segments_of(w, command):
    """The reply of command and the data segments it came in."""
    before = data_segments_in(w.sock)
    r = w.cmd(command)
    return r, data_segments_in(w.sock) - before


MESSAGE = b"From: a@example.net\r\nTo: wire@example.org\r\nSubject: s\r\n\r\nbody\r\n"

# Commands with untagged lines before their tagged line, with the folder
# selected and holding one message.
SHORT_ANSWERS = [
    ("CAPABILITY", b"CAPABILITY"),
    ("NOOP", b"EXISTS"),
    ("SELECT INBOX", b"FLAGS"),
    ("STATUS INBOX (MESSAGES UIDNEXT)", b"STATUS"),
    ('LIST "" *', b"LIST"),
    ("NAMESPACE", b"NAMESPACE"),
    ("GETQUOTAROOT INBOX", b"QUOTA"),
    ("UID FETCH 1:* (UID FLAGS BODY.PEEK[HEADER])", b"FETCH"),
    ("SEARCH ALL", b"SEARCH"),
    ("STORE 1 +FLAGS (\\Flagged)", b"FETCH"),
    ("EXAMINE INBOX", b"EXISTS"),
]


def test_short_answers_come_in_one_segment(wire_server, storage):
    w = wire_server.wire()
    w.cmd(["APPEND INBOX ", MESSAGE]).ok()
    w.cmd("SELECT INBOX").ok()
    got = {}
    for command, word in SHORT_ANSWERS:
        r, segments = segments_of(w, command)
        r.ok()
        assert r.lines(word), (command, r.untagged)
        got[command] = segments
    assert got == {command: 1 for command, _ in SHORT_ANSWERS}
    w.close()


def test_login_answer_in_one_segment_and_bye_before_the_close(wire_server, storage):
    w = Wire(wire_server.ports["imap"])
    r, segments = segments_of(w, 'LOGIN "%s" "%s"' % (wire_server.users[0], wire_server.password))
    assert r.ok().lines("CAPABILITY") and segments == 1, (r.untagged, segments)
    # The fifth BAD ends the session: its BYE comes before the end of the stream.
    for _ in range(4):
        assert w.cmd("BOGUS").status == "BAD"
    w.sock.sendall(b"x BOGUS\r\n")
    rest = w.buf
    while True:
        data = w.sock.recv(65536)
        if not data:
            break
        rest += data
    assert rest == b"x BAD Error in IMAP command\r\n* BYE Too many invalid IMAP commands\r\n", rest
    w.sock.close()
