# The queue of the real server under many remote recipients whose MX
# look-ups never get an answer: local mail queued after them is delivered
# while those look-ups still run.
import imaplib
import os
import smtplib
import socket
import sqlite3
import time

import pytest

from conftest import RealServer, add_test_user, set_server_settings

USER, PASSWORD = "alice@example.org", "alice-pw"


def queued_rcpts(srv):
    """The recipient of every item of the SQLite queue store."""
    db = sqlite3.connect(os.path.join(srv.dirs["queue"], "meta", "smtp_queue.sqlite3"), timeout=30)
    try:
        return [r[0] for r in db.execute("SELECT rcpt_email FROM queue")]
    finally:
        db.close()


def inbox_count(srv):
    """The number of messages in the user's INBOX, over IMAP."""
    with imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=10) as c:
        c.login(USER, PASSWORD)
        typ, data = c.select("INBOX", readonly=True)
        assert typ == "OK", data
        return int(data[0])


@pytest.fixture
def silent_dns():
    """A UDP port on loopback that takes DNS queries and never answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield "127.0.0.1:%d" % s.getsockname()[1]
    s.close()


@pytest.fixture
def server(tmpdir_path, silent_dns, monkeypatch):
    """The real server, resolving through the silent DNS port, with one user
    who may send over plain text."""
    monkeypatch.setenv("ORVO_DNS_SERVERS", silent_dns)
    srv = RealServer(tmpdir_path)
    add_test_user(srv, USER, PASSWORD)
    set_server_settings(srv, {"AuthNeedTLS": False})
    srv.start(wait_for=srv.ports["imap"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def test_local_mail_is_delivered_while_remote_look_ups_hang(server):
    remote = ["r%03d@slow%d.test" % (i, i % 3) for i in range(300)]
    with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=60) as c:
        c.login(USER, PASSWORD)
        for n in range(3):  # a message takes at most 100 recipients
            refused = c.sendmail(USER, remote[n * 100:(n + 1) * 100],
                                 "Subject: invitation %d\r\n\r\nto many\r\n" % n)
            assert refused == {}, refused
        c.sendmail(USER, [USER], "Subject: local\r\n\r\nfor the mailbox\r\n")

    # Every look-up takes the resolver's full time-out: the 300 remote
    # recipients hold the queue for minutes, the local message is not held.
    deadline = time.monotonic() + 90
    while inbox_count(server) == 0:
        assert time.monotonic() < deadline, (len(queued_rcpts(server)), server.output()[-3000:])
        time.sleep(1)
    left = queued_rcpts(server)
    assert USER not in left
    assert len(left) == 300, len(left)  # none lost, none given up yet
    assert all(r.endswith(".test") for r in left)
