# The real server's queue starts a pass when mail is queued, not at its next
# 10 s tick: a message is in the mailbox within moments of the 250, and mail
# accepted from many sessions at once, while passes run, is delivered once
# each, none left for the tick. With the SQLite and the PostgreSQL queue store.
import os
import smtplib
import threading
import time

import pytest

from conftest import RealServer, PostgresDb, add_test_users

USERS = ["ann@example.org", "bob@example.org"]
TICK = 10.0  # the queue loop's period


@pytest.fixture(params=["sqlite", "pg"])
def server(request, tmpdir_path):
    db = PostgresDb() if request.param == "pg" else None
    srv = RealServer(tmpdir_path, configure_env={"ORVO_TEST_PG_QUEUE": db.env()} if db else None)
    add_test_users(srv, USERS, "pw")
    srv.start(wait_for=srv.ports["smtp"])
    srv.started = time.monotonic()
    yield srv
    code = srv.stop()
    if db:
        db.stop()
    assert code == 0, srv.output()[-3000:]


def message_ids(srv):
    """Message-ID of every file in the maildirs' new/ and cur/, by user
    directory."""
    out = {}
    for d, _, files in os.walk(srv.dirs["mail"]):
        if os.path.basename(d) not in ("new", "cur"):
            continue
        for name in files:
            with open(os.path.join(d, name), "rb") as f:
                head = f.read().split(b"\r\n\r\n", 1)[0]
            mid = [l.split(b":", 1)[1].strip() for l in head.split(b"\r\n") if l.lower().startswith(b"message-id:")]
            out.setdefault(os.path.dirname(d), []).append(mid[0].decode() if mid else None)
    return out


def all_ids(srv):
    return sorted(i for ids in message_ids(srv).values() for i in ids)


def wait_for(fn, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fn():
            return time.monotonic()
        time.sleep(0.05)
    return None


def send(port, mid, rcpts):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        c.sendmail("sender@example.net", rcpts, b"Subject: wake\r\nMessage-ID: <%s>\r\n\r\nbody\r\n" % mid.encode())


def test_queued_mail_is_delivered_before_the_tick_once_each(server):
    port = server.ports["smtp"]
    # One message right after the start: in both mailboxes well before the
    # first tick.
    send(port, "first@wake.test", USERS)
    answered = time.monotonic()
    assert answered - server.started < TICK / 2, "the server answered too late for this test to tell"
    seen = wait_for(lambda: all_ids(server) == ["<first@wake.test>"] * 2, TICK)
    assert seen is not None, (message_ids(server), server.output()[-3000:])
    assert seen - answered < TICK / 3, seen - answered

    # Eight sessions at once, each message to both users, passes running
    # meanwhile: every copy is delivered once, and the last ones do not wait
    # for a tick.
    sessions, per = 8, 15
    errors = []

    def sender(s):
        try:
            for i in range(per):
                send(port, "m%d-%d@wake.test" % (s, i), USERS)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=sender, args=(s,)) for s in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    answered = time.monotonic()
    want = sorted(["<first@wake.test>"] + ["<m%d-%d@wake.test>" % (s, i) for s in range(sessions) for i in range(per)])
    seen = wait_for(lambda: len(all_ids(server)) >= 2 * len(want), TICK)
    time.sleep(0.5)  # a second copy of any would show by now
    by_user = message_ids(server)
    assert len(by_user) == 2, by_user.keys()
    for user_dir, ids in by_user.items():
        assert sorted(ids) == want, (user_dir, len(ids))
    assert seen is not None and seen - answered < TICK / 2, (seen and seen - answered, server.output()[-3000:])
