# The bytes FETCH puts on the wire on every mail storage: a literal carries no
# NUL (each goes out as 0x80, the stored message keeps it), and a quoted
# string is 7-bit (a value with 8-bit bytes goes out as a literal).
import glob
import os
import re

from imapwire import wire_server  # noqa: F401 (fixture)

NUL_MESSAGE = (b"From: a@example.net\r\nTo: wire@example.org\r\nSubject: nul\r\nMIME-Version: 1.0\r\n"
               b"Content-Type: multipart/mixed; boundary=\"n\"\r\n\r\n"
               b"--n\r\nContent-Type: text/plain\r\n\r\nbefore\x00after\x00\r\n--n--\r\n")

EIGHT_BIT = ("From: Jürgen <j@x.org>\r\nTo: wire@example.org\r\nSubject: Grüße\r\n"
             "Date: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8; name=\"résumé.txt\"\r\n"
             "Content-Description: Übersicht\r\n\r\ngrün\r\n").encode()


def lit(b):
    return b"{%d}\r\n" % len(b) + b


def fetch_one(w, n, item):
    (line,) = w.cmd("FETCH %d (%s)" % (n, item)).ok().lines("FETCH")
    return line


def test_nul_goes_out_as_0x80(wire_server, storage):
    w = wire_server.wire()
    w.cmd("CREATE octets").ok()
    w.cmd([b"APPEND octets () ", NUL_MESSAGE]).ok()
    w.cmd("SELECT octets").ok()
    sent = NUL_MESSAGE.replace(b"\x00", b"\x80")
    text = sent.split(b"\r\n\r\n", 1)[1]
    cases = [
        ("BODY.PEEK[]", b"BODY[] " + lit(sent)),
        ("BODY.PEEK[]<10.400>", b"BODY[]<10> " + lit(sent[10:])),
        ("BODY.PEEK[TEXT]", b"BODY[TEXT] " + lit(text)),
        ("BODY.PEEK[1]", b"BODY[1] " + lit(b"before\x80after\x80")),
        # The size is that of the stored bytes, which the literal keeps.
        ("RFC822.SIZE", b"RFC822.SIZE %d" % len(NUL_MESSAGE)),
        # Last: it sets \Seen.
        ("RFC822", b"RFC822 " + lit(sent) + b" FLAGS (\\Seen \\Recent)"),
    ]
    wrong = [(item, got, want) for item, want in cases
             if (got := fetch_one(w, 1, item)) != b"* 1 FETCH (%s)" % want]
    assert not wrong, "\n".join("%s:\n got  %r\n want %r" % c for c in wrong)
    if storage == {}:
        # The message file holds the bytes as they came.
        (path,) = glob.glob(os.path.join(wire_server.dirs["mail"], "example.org", "*", ".maildir", ".octets",
                                         "cur", "*"))
        with open(path, "rb") as f:
            assert f.read() == NUL_MESSAGE


QUOTED = re.compile(rb'"((?:[^"\\\r\n]|\\.)*)"')


def test_8bit_values_go_out_as_literals(wire_server, storage):
    w = wire_server.wire()
    w.cmd("CREATE octets").ok()
    w.cmd([b"APPEND octets () ", EIGHT_BIT]).ok()
    w.cmd("SELECT octets").ok()
    jurgen = b"(" + lit("Jürgen".encode()) + b' NIL "j" "x.org")'
    want = {
        "ENVELOPE": b'("Thu, 17 Dec 2026 10:00:00 +0000" ' + lit("Grüße".encode()) + b" (%s) (%s) (%s) "
                    b'((NIL NIL "wire" "example.org")) NIL NIL NIL NIL)' % (jurgen, jurgen, jurgen),
        "BODYSTRUCTURE": b'("text" "plain" ("charset" "utf-8" "name" ' + lit("résumé.txt".encode()) + b") NIL "
                         + lit("Übersicht".encode()) + b' "7bit" 7 1 NIL NIL NIL NIL)',
        "BODY": b'("text" "plain" ("charset" "utf-8" "name" ' + lit("résumé.txt".encode()) + b") NIL "
                + lit("Übersicht".encode()) + b' "7bit" 7 1)',
    }
    wrong = []
    for item, text in want.items():
        got = fetch_one(w, 1, item)
        if got != b"* 1 FETCH (%s %s)" % (item.encode(), text):
            wrong.append((item, got, text))
        # Whatever else differs: no quoted string with an 8-bit byte.
        eight = [q for q in QUOTED.findall(got) if any(c >= 0x80 for c in q)]
        if eight:
            wrong.append((item, "8-bit quoted", eight))
    assert not wrong, "\n".join("%s:\n got  %r\n want %r" % c for c in wrong)
