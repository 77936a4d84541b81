# The IMAP message commands of the real server driven by Python's imaplib:
# APPEND, SELECT, FETCH, SEARCH, STORE, COPY, EXPUNGE and the UID forms.
import imaplib

import pytest

from conftest import RealServer, add_test_user

USER, PASSWORD = "carol@example.org", "carol-pw"


def message(n, body="hello\r\n"):
    return ("From: bob@example.net\r\nTo: %s\r\nSubject: note %d\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "Message-ID: <m%d@example.net>\r\n\r\n%s" % (USER, n, n, body)).encode()


class MsgServer(RealServer):
    """RealServer with the one user carol."""

    def __init__(self, root, storage):
        super().__init__(root, configure_env=storage)
        add_test_user(self, USER, PASSWORD)

    def client(self):
        c = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=30)
        c.login(USER, PASSWORD)
        return c


@pytest.fixture
def server(tmpdir_path, storage):
    srv = MsgServer(tmpdir_path, storage)
    srv.start(wait_for=srv.ports["imap"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def ok(res):
    typ, data = res
    assert typ == "OK", data
    return data


def test_append_fetch_search_store(server):
    c = server.client()
    try:
        ok(c.append("INBOX", r"(\Flagged)", imaplib.Time2Internaldate(1733047200), message(1)))
        ok(c.append("INBOX", None, None, message(2, "needle in here\r\n")))
        assert ok(c.select("INBOX")) == [b"2"]
        # APPEND into the selected folder reports the new count.
        ok(c.append("INBOX", None, None, message(3)))
        # imaplib's select leaves its EXISTS among the untagged responses.
        assert c.untagged_responses.get("EXISTS")[-1] == b"3"

        data = ok(c.fetch("1", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        # The SELECT took the messages as recent.
        assert data[0][0].startswith(b"1 (FLAGS (\\Flagged \\Recent) BODY[HEADER.FIELDS (SUBJECT)]"), data
        assert data[0][1] == b"Subject: note 1\r\n\r\n"
        data = ok(c.fetch("2", "(BODY[])"))
        assert data[0][1] == message(2, "needle in here\r\n")
        assert b"\\Seen" in ok(c.fetch("2", "FLAGS"))[0]

        assert ok(c.search(None, "BODY", "needle")) == [b"2"]
        assert ok(c.search("UTF-8", "SUBJECT", '"note 3"')) == [b"3"]
        assert ok(c.search(None, "SUBJECT", "absent")) == [b""]
        typ, data = c.search("X-NOT-A-CHARSET", "ALL")
        assert typ == "NO" and b"BADCHARSET" in data[0], data
        ok(c.noop())

        data = ok(c.store("1:2", "+FLAGS", r"(\Answered)"))
        assert len(data) == 2 and all(b"\\Answered" in d for d in data), data
        assert ok(c.store("3", "+FLAGS.SILENT", r"(\Seen)")) == [None]
    finally:
        c.logout()


def test_copy_expunge_and_uid_forms(server):
    c = server.client()
    try:
        ok(c.create("Archive"))
        for n in range(1, 6):
            ok(c.append("INBOX", None, None, message(n)))
        ok(c.select("INBOX"))
        ok(c.copy("1:2", "Archive"))
        ok(c.uid("COPY", "5", "Archive"))
        typ, data = c.copy("1", "Missing")
        assert typ == "NO" and b"TRYCREATE" in data[0], data
        typ, data = c.copy("1", "INBOX")
        assert typ == "NO", data

        ok(c.store("2,4", "+FLAGS.SILENT", r"(\Deleted)"))
        # imaplib hands out the untagged EXPUNGE numbers in arrival order.
        assert ok(c.expunge()) == [b"2", b"3"]
        assert ok(c.uid("SEARCH", None, "ALL")) == [b"1 3 5"]
        data = ok(c.uid("FETCH", "3:5", "(FLAGS)"))
        assert [d.split(b" (")[0] for d in data] == [b"2", b"3"], data
        assert b"UID 3" in data[0] and b"UID 5" in data[1]
        data = ok(c.uid("STORE", "5", "+FLAGS", r"(\Flagged)"))
        assert b"UID 5" in data[0] and b"\\Flagged" in data[0], data
        ok(c.close())

        ok(c.select("Archive", readonly=True))
        assert ok(c.search(None, "ALL")) == [b"1 2 3"]
        typ, data = c.store("1", "+FLAGS", r"(\Deleted)")
        assert typ == "NO" and b"READ-ONLY" in data[0], data
        ok(c.fetch("1", "(BODY[])"))
        assert b"\\Seen" not in ok(c.fetch("1", "FLAGS"))[0]
    finally:
        c.logout()


def test_two_clients_keep_their_numbers(server):
    a, b = server.client(), server.client()
    try:
        for n in range(1, 5):
            ok(a.append("INBOX", None, None, message(n)))
        ok(a.select("INBOX"))
        ok(b.select("INBOX"))
        ok(a.store("1", "+FLAGS.SILENT", r"(\Deleted)"))
        ok(a.expunge())
        # b still numbers the way it was told: 4 is the fourth message.
        data = ok(b.fetch("4", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        assert data[0][1] == b"Subject: note 4\r\n\r\n"
        ok(b.noop())
        assert b.untagged_responses.get("EXPUNGE") == [b"1"]
        data = ok(b.fetch("3", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])"))
        assert data[0][1] == b"Subject: note 4\r\n\r\n"
    finally:
        a.logout()
        b.logout()


FORWARDED = (b"From: o@example.net\r\nSubject: fwd\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
             b"--o\r\nContent-Type: message/rfc822\r\n\r\n"
             b"From: a@example.net\r\nSubject: first\r\nContent-Type: multipart/mixed; boundary=\"a\"\r\n\r\n"
             b"--a\r\nContent-Type: message/rfc822\r\n\r\n"
             b"From: b@example.net\r\nSubject: second\r\n\r\ninner text\r\n--a--\r\n--o--\r\n")


def test_every_command_answered_and_encapsulated_parts(server):
    c = server.client()
    try:
        ok(c.append("INBOX", None, None, FORWARDED))
        ok(c.select("INBOX"))
        # Commands the server lacks or cannot read are refused at once, with
        # their tag; the session goes on.
        for args in (("MOVE", "1", "INBOX"), ("SEARCH", "FOO"), ("UID", "SEARCH", "SINCE", "notadate")):
            with pytest.raises(imaplib.IMAP4.error, match="Error in IMAP command"):
                c._simple_command(*args)
        ok(c.noop())
        data = ok(c.fetch("1", "(BODY.PEEK[1.1.TEXT] BODY.PEEK[1.HEADER.FIELDS (SUBJECT)] "
                               "BODY.PEEK[HEADER.FIELDS (XYZ)])"))
        assert data[0][1] == b"inner text", data
        assert data[1][1] == b"Subject: first\r\n\r\n", data
        assert data[2][1] == b"\r\n", data
        assert ok(c.search(None, "BODY", '"inner text"')) == [b"1"]
    finally:
        c.logout()
