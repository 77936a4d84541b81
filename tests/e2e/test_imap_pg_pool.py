# The IMAP service on the PostgreSQL mail storage under clients that stop
# reading, flag changes the database refuses to commit, and a database that
# cannot be reached: no transaction or pooled connection is held while
# answers are written, and no OK tells of a change that did not last.
import imaplib
import os
import smtplib
import socket
import subprocess
import time

import pytest

from conftest import SQL_STORAGES, RealServer, add_test_user

USER, PASSWORD = "dora@example.org", "dora-pw"
BIG = 200 * 1024
MESSAGES = 100
# More than the storage's pool (MaxConn 16 in the test configuration).
READERS = 18


def message(n, size=0):
    body = ("line %d of a long message\r\n" % n) * (size // 26 + 1) if size else "short %d\r\n" % n
    return ("From: bob@example.net\r\nTo: %s\r\nSubject: note %d\r\n\r\n%s" % (USER, n, body)).encode()


def ok(res):
    typ, data = res
    assert typ == "OK", data
    return data


@pytest.fixture
def server(tmpdir_path, postgres):
    pg = postgres
    name = pg.new_database()
    srv = RealServer(tmpdir_path, configure_env={SQL_STORAGES["pg"]: pg.env(name)})
    add_test_user(srv, USER, PASSWORD)
    srv.start(wait_for=srv.ports["imap"])
    srv.db_name = name
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def client(srv, timeout=30):
    c = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=timeout)
    c.login(USER, PASSWORD)
    return c


def sql(pg, srv, query):
    """query on the server's mail database."""
    p = pg.p
    r = subprocess.run(["psql", "-X", "-A", "-t", "-h", p["host"], "-p", str(p["port"]), "-U", p["user"],
                        "-d", srv.db_name, "-c", query],
                       capture_output=True, text=True, timeout=30, env=dict(os.environ, PGPASSWORD=p["password"]))
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def table(pg, srv, suffix):
    prefix = sql(pg, srv, "select prefix from mailboxes where email = '%s'" % USER)
    assert prefix, "no mailbox row"
    return '"%s_%s"' % (prefix, suffix)


def stalled_reader(srv):
    """A session that asks for every message's bytes and reads none of them."""
    s = socket.create_connection(("127.0.0.1", srv.ports["imap"]), timeout=30)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    f = s.makefile("rb")
    f.readline()
    s.sendall(b"a LOGIN %s %s\r\n" % (USER.encode(), PASSWORD.encode()))
    while not f.readline().startswith(b"a "):
        pass
    s.sendall(b"b SELECT INBOX\r\n")
    while not f.readline().startswith(b"b "):
        pass
    s.sendall(b"c FETCH 1:* BODY.PEEK[]\r\n")
    return s


def server_backends(pg, srv):
    """The pids of the server's connections to its mail database."""
    rows = sql(pg, srv, "select pid from pg_stat_activity where datname = current_database() "
                        "and pid <> pg_backend_pid() order by pid")
    return rows.split()


def test_the_pool_opens_at_start(server, postgres):
    """The connections the storage's pool keeps when idle (3 of MaxConn 16)
    are open and the database's schema made before any session, and the first
    session is served on them."""
    # A new database gets its schema on a connection of the migration's
    # own, closed after it: the connections are counted once they stay at
    # three (on a loaded machine the pool's last one may still be starting
    # while the count stands at two).
    deadline = time.time() + 15
    seen = []
    while time.time() < deadline:
        seen = (seen + [server_backends(postgres, server)])[-3:]
        if len(seen) == 3 and len(seen[0]) == 3 and seen[0] == seen[1] == seen[2]:
            break
        time.sleep(0.2)
    before = seen[-1]
    assert len(before) == 3, "the pool's idle connections before the first session: %s" % before
    assert sql(postgres, server, "select to_regclass('schema_migrations') is not null") == "t"
    c = client(server)
    ok(c.select("INBOX"))
    c.logout()
    assert server_backends(postgres, server) == before


def test_stalled_readers_hold_no_connection(server, postgres):
    pg = postgres
    c = client(server)
    try:
        for n in range(MESSAGES):
            ok(c.append("INBOX", None, None, message(n, BIG)))
    finally:
        c.logout()
    readers = [stalled_reader(server) for _ in range(READERS)]
    try:
        time.sleep(2)  # the readers' answers fill the sockets
        waiting = sql(pg, server, "select count(*) from pg_stat_activity where datname = current_database() "
                                  "and state like 'idle in transaction%'")
        assert waiting == "0", waiting + " connections idle in a transaction"
        # Another session of the domain is served...
        c = client(server, timeout=20)
        try:
            ok(c.select("INBOX"))
            data = ok(c.fetch("1", "(BODY[])"))
            assert data[0][1] == message(0, BIG)
            ok(c.store("2", "+FLAGS", r"(\Flagged)"))
        finally:
            c.logout()
        # ... and a delivery into it is stored.
        with smtplib.SMTP("127.0.0.1", server.ports["smtp"], timeout=20) as s:
            s.ehlo("client.test")
            assert s.mail("someone@example.net")[0] == 250
            assert s.rcpt(USER)[0] == 250
            code, msg = s.data(b"Subject: while they stall\r\n\r\nstill delivered\r\n")
            assert code == 250, msg
        deadline = time.time() + 20
        c = client(server, timeout=20)
        try:
            while True:
                count = int(ok(c.select("INBOX"))[0])
                if count == MESSAGES + 1 or time.time() > deadline:
                    break
                time.sleep(0.2)
            assert count == MESSAGES + 1
        finally:
            c.logout()
    finally:
        for r in readers:
            r.close()


def test_refused_commit_answers_no_and_changes_nothing(server, postgres):
    pg = postgres
    c = client(server)
    try:
        ok(c.append("INBOX", None, None, message(1)))
        ok(c.select("INBOX"))
        flags = table(pg, server, "message_flag")
        sql(pg, server, "create function fail_commit() returns trigger language plpgsql as "
                        "$$ begin raise exception 'injected commit failure'; end $$")
        sql(pg, server, "create constraint trigger fail_commit after insert or update on %s deferrable "
                        "initially deferred for each row execute function fail_commit()" % flags)
        for cmd, args in (("STORE", ("1", "+FLAGS", r"(\Flagged)")), ("FETCH", ("1", "(BODY[])"))):
            typ, data = c._simple_command(cmd, *args)
            assert typ == "NO", (cmd, typ, data)
        sql(pg, server, "drop trigger fail_commit on %s" % flags)
        assert b"\\Flagged" not in ok(c.fetch("1", "FLAGS"))[0]
        assert b"\\Seen" not in ok(c.fetch("1", "FLAGS"))[0]
        ok(c.store("1", "+FLAGS", r"(\Flagged)"))
        assert b"\\Flagged" in ok(c.fetch("1", "FLAGS"))[0]
    finally:
        c.logout()


def test_unreachable_database_is_a_temporary_failure(server, postgres):
    pg = postgres
    c = client(server)
    try:
        ok(c.append("INBOX", None, None, message(1)))
        ok(c.select("INBOX"))
        # Asked on the test server's own database: the mail database takes no
        # connection now, and those it had are ended.
        pg.psql("alter database %s allow_connections false" % server.db_name)
        pg.psql("select pg_terminate_backend(pid) from pg_stat_activity where datname = '%s'" % server.db_name)
        try:
            for cmd, args in (("FETCH", ("1", "(BODY[])")), ("STORE", ("1", "+FLAGS", r"(\Flagged)")),
                              ("SEARCH", ("ALL",)), ("STATUS", ("INBOX", "(MESSAGES)"))):
                typ, data = c._simple_command(cmd, *args)
                assert typ == "NO" and b"[UNAVAILABLE]" in data[0], (cmd, typ, data)
            # A login then is no authentication failure, and leaves the session
            # as it was.
            d = imaplib.IMAP4("127.0.0.1", server.ports["imap"], timeout=30)
            typ, data = d._simple_command("LOGIN", USER, PASSWORD)
            assert typ == "NO" and b"[UNAVAILABLE]" in data[0], (typ, data)
            d.state = "AUTH"  # imaplib would not send it
            with pytest.raises(imaplib.IMAP4.error, match="BAD"):
                d._simple_command("SELECT", "INBOX")
            d.shutdown()
        finally:
            pg.psql("alter database %s allow_connections true" % server.db_name)
        # Back: the same session goes on.
        deadline = time.time() + 30
        while True:
            typ, data = c._simple_command("FETCH", "1", "(FLAGS)")
            if typ == "OK" or time.time() > deadline:
                break
            time.sleep(0.5)
        assert typ == "OK", data
    finally:
        c.logout()
