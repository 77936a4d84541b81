# The server with its queue in PostgreSQL (the PostgreSQL queue store in the
# test server, pg_testserver): a message for two mailboxes is queued as two
# items, delivered once to each, and leaves the queue empty with its copies
# recorded as seen.
import imaplib
import smtplib
import time

import pytest

from conftest import RealServer, PostgresDb, add_test_users


@pytest.fixture
def queue_db():
    d = PostgresDb()
    yield d
    d.stop()


def inbox(port, login):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=10)
    try:
        c.login(login, "pw")
        typ, data = c.select("INBOX", readonly=True)
        assert typ == "OK", data
        n = int(data[0])
        body = c.fetch("1", "(BODY.PEEK[TEXT])")[1][0][1] if n else b""
        return n, body
    finally:
        c.logout()


def wait_for(fn, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if fn():
            return True
        time.sleep(0.5)
    return False


def test_mail_goes_through_the_postgresql_queue(tmpdir_path, queue_db):
    srv = RealServer(tmpdir_path, configure_env={"ORVO_TEST_PG_QUEUE": queue_db.env()})
    add_test_users(srv, ["ann@example.org", "bob@example.org"], "pw")
    srv.start(wait_for=srv.ports["smtp"])
    try:
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            assert s.mail("someone@example.net") == (250, b"OK")
            assert s.rcpt("ann@example.org")[0] == 250
            assert s.rcpt("bob@example.org")[0] == 250
            code, msg = s.data(b"Subject: through the database\r\nMessage-ID: <pgq-1@example.net>\r\n\r\n"
                               b"queued in PostgreSQL\r\n")
            assert code == 250, msg
        # The first queue pass comes within 10 s.
        imap = srv.ports["imap"]
        assert wait_for(lambda: inbox(imap, "ann@example.org")[0] == 1 and inbox(imap, "bob@example.org")[0] == 1)
        assert wait_for(lambda: queue_db.count("smtp_queue") == 0)
        for who in ("ann", "bob"):
            n, body = inbox(imap, who + "@example.org")
            assert n == 1 and b"queued in PostgreSQL" in body, (who, n, body)
        assert queue_db.count("message_payload") == 0
        assert queue_db.count("in_progress") == 0
        assert queue_db.count("id_rcpt_map") == 2
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
