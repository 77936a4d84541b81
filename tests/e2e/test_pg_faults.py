# The server on the PostgreSQL mail storage through faults: the database
# restarted (fast shutdown) twice during a stream of SMTP deliveries and IMAP
# sessions, and the server killed (SIGKILL) during deliveries, on that storage
# and on a maildir folder fed by several senders at once. No message
# acknowledged with 250 or an APPEND OK is lost or stored twice; during the
# outage IMAP commands answer NO [UNAVAILABLE] and sessions stay; the server
# serves again soon after the database is back, without a restart.
import collections
import imaplib
import os
import random
import re
import smtplib
import threading
import time

import pytest

from conftest import PostgresDb, RealServer, add_test_users, set_server_settings

USER, PASSWORD = "dee@example.org", "dee-pw"
# A delivery that failed is tried again at the next queue pass.
RETRIES = [1] * 100
RECOVERY_SECONDS = 5  # the database is back: commands succeed again within this
OUTAGE_SECONDS = 2  # how long the database stays down
KILLS = 3
DRAIN_SECONDS = 90


def message(mid, note="delivery"):
    return ("From: someone@example.net\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: %s\r\n\r\n%s of %s\r\n"
            % (USER, note, mid, note, mid)).encode()


def inbox_count(c):
    return int(re.search(rb"MESSAGES (\d+)", c.status("INBOX", "(MESSAGES)")[1][0]).group(1))


def wait_for_delivery(c, srv, jump=1):
    """Returns once a queue pass stores messages in INBOX: its count grows by
    jump or more from one look to the next, 20 ms later (c: a logged-in
    session without a selected folder)."""
    last, deadline = inbox_count(c), time.time() + 30
    while True:
        time.sleep(0.02)
        now = inbox_count(c)
        if now - last >= jump:
            return
        last = now
        assert time.time() < deadline, "no delivery in 30 s\n" + srv.output()[-3000:]


def client(port):
    c = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    c.login(USER, PASSWORD)
    return c


def unavailable(typ, data):
    return typ == "NO" and bool(data) and b"[UNAVAILABLE]" in (data[0] or b"")


def stored(port):
    """How often each Message-ID is in INBOX."""
    c = client(port)
    try:
        typ, data = c.select("INBOX", readonly=True)
        assert typ == "OK", data
        if int(data[0]) == 0:
            return collections.Counter()
        typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        assert typ == "OK", data
        mids = [re.search(rb"<[^>]*>", d[1]).group(0).decode() for d in data if isinstance(d, tuple)]
        return collections.Counter(mids)
    finally:
        c.logout()


class Deliveries(threading.Thread):
    """Sends one message at a time to USER over SMTP until stopped, a new
    connection after any failure. acked: the Message-IDs answered 250; sent:
    every one tried."""

    def __init__(self, port, prefix):
        super().__init__(name="smtp-" + prefix)
        self.port, self.prefix = port, prefix
        self.halt = threading.Event()
        self.sent, self.acked, self.failures = [], [], 0

    def run(self):
        s = None
        while not self.halt.is_set():
            mid = "<%s-%d@faults.test>" % (self.prefix, len(self.sent) + 1)
            self.sent.append(mid)
            try:
                if s is None:
                    s = smtplib.SMTP("127.0.0.1", self.port, timeout=10)
                    s.ehlo("client.test")
                s.sendmail("someone@example.net", [USER], message(mid))
                self.acked.append(mid)
            except (smtplib.SMTPException, OSError):
                self.failures += 1
                try:
                    s.close()
                except Exception:
                    pass
                s = None
                time.sleep(0.1)
            time.sleep(0.03)
        if s is not None:
            try:
                s.quit()
            except (smtplib.SMTPException, OSError):
                pass

    def stop(self):
        self.halt.set()
        self.join(timeout=30)


def spool_files(srv):
    spool = os.path.join(srv.dirs["queue"], "spool")
    return os.listdir(spool) if os.path.isdir(spool) else []


def drain(srv, acked):
    """Waits until the queue has no item left and every acknowledged message
    is in INBOX; how often each Message-ID is there."""
    deadline = time.time() + DRAIN_SECONDS
    while True:
        counts = stored(srv.ports["imap"])
        if not spool_files(srv) and all(counts[m] for m in acked):
            return counts
        if time.time() > deadline:
            missing = [m for m in acked if not counts[m]]
            pytest.fail("queue not drained after %d s: %d spool files, %d acknowledged messages missing (%s)\n%s"
                        % (DRAIN_SECONDS, len(spool_files(srv)), len(missing), missing[:10], srv.output()[-3000:]))
        time.sleep(1)


def check_once(counts, acked, sent, log):
    """Every acknowledged message stored once, none twice, none unknown."""
    lost = [m for m in acked if counts[m] == 0]
    doubled = {m: n for m, n in counts.items() if n > 1}
    strays = [m for m in counts if m not in sent]
    assert not lost and not doubled and not strays, \
        "acknowledged, lost: %s; stored more than once: %s; never sent: %s\n%s" % (lost, doubled, strays, log)


class Session(threading.Thread):
    """One IMAP session that runs SELECT, FETCH, APPEND, STATUS until
    stopped: each command with the time it was sent and answered and its
    answer. A dropped connection or BYE ends it (error)."""

    def __init__(self, port):
        super().__init__(name="imap-session")
        self.port = port
        self.halt = threading.Event()
        self.log, self.appended, self.refused_appends = [], [], []
        self.error = None

    def cmd(self, name, fn):
        t = time.time()
        typ, data = fn()
        self.log.append((t, time.time(), name, typ, data))
        return typ, data

    def run(self):
        try:
            c = client(self.port)
            k = 0
            while not self.halt.is_set():
                typ, _ = self.cmd("SELECT", lambda: c.select("INBOX"))
                if typ == "OK":
                    self.cmd("FETCH", lambda: c.fetch("1", "(FLAGS BODY.PEEK[])"))
                    k += 1
                    mid = "<s-%d@faults.test>" % k
                    typ, _ = self.cmd("APPEND", lambda: c.append("INBOX", None, None, message(mid, "append")))
                    sent_at, answered_at = self.log[-1][:2]
                    if typ == "OK":
                        self.appended.append(mid)
                    else:
                        self.refused_appends.append((mid, sent_at, answered_at))
                self.cmd("STATUS", lambda: c.status("INBOX", "(MESSAGES UIDNEXT)"))
                time.sleep(0.05)
            c.logout()
        except Exception as e:  # imaplib.abort: BYE or a dropped connection
            self.error = repr(e)

    def stop(self):
        self.halt.set()
        self.join(timeout=30)


@pytest.fixture
def own_pg():
    """A PostgreSQL of this test alone: it is stopped and started."""
    db = PostgresDb()
    yield db
    db.stop()


def outage_commands(c):
    """Commands that need the database, in the order a selected session can
    send them all (a failed SELECT leaves no folder selected)."""
    return [
        ("FETCH", lambda: c.fetch("1", "(BODY.PEEK[])")),
        ("STORE", lambda: c.store("1", "+FLAGS", r"(\Flagged)")),
        ("UID SEARCH", lambda: c.uid("SEARCH", None, "TEXT", "delivery")),
        ("APPEND", lambda: c.append("INBOX", None, None, message("<outage@faults.test>", "append"))),
        ("STATUS", lambda: c.status("INBOX", "(MESSAGES)")),
        ("SELECT", lambda: c.select("INBOX")),
    ]


def test_postgresql_restarted_twice_during_deliveries_and_sessions(tmpdir_path, own_pg):
    srv = RealServer(tmpdir_path, configure_env={"ORVO_TEST_PG_STORAGE": own_pg.env()})
    add_test_users(srv, [USER], PASSWORD)
    set_server_settings(srv, {"SMTPRetryStrategy": RETRIES})
    srv.start(wait_for=srv.ports["imap"])
    imap = srv.ports["imap"]
    seed = client(imap)
    assert seed.append("INBOX", None, None, message("<seed@faults.test>", "append"))[0] == "OK"
    seed.logout()

    sender, session = Deliveries(srv.ports["smtp"], "r"), Session(imap)
    sender.start()
    session.start()
    windows, recovery = [], []
    try:
        for _ in range(2):
            # Stopped while a queue pass delivers (more at once than the
            # session appends).
            watch = client(imap)
            c = client(imap)
            assert c.select("INBOX")[0] == "OK"
            wait_for_delivery(watch, srv, jump=2)
            watch.logout()
            t0 = time.time()
            own_pg.stop_server()
            t1 = time.time()
            answers = [(name, fn()) for name, fn in outage_commands(c)]
            # A new session: greeted and answered, not dropped.
            fresh = imaplib.IMAP4("127.0.0.1", imap, timeout=30)
            try:
                typ, data = fresh.login(USER, PASSWORD)
            except imaplib.IMAP4.error as e:
                typ, data = "NO", [str(e).encode()]
            answers.append(("LOGIN", (typ, data)))
            time.sleep(max(0.0, t1 + OUTAGE_SECONDS - time.time()))
            t2 = time.time()
            own_pg.start_server()
            t3 = time.time()
            windows.append((t0, t1, t2, t3))
            wrong = [(name, a) for name, a in answers if not unavailable(*a) and not (name == "LOGIN" and a[0] == "OK")]
            assert not wrong, "during the outage: %s\n%s" % (wrong, srv.output()[-3000:])
            while c.select("INBOX")[0] != "OK":
                assert time.time() < t3 + RECOVERY_SECONDS, \
                    "no SELECT %d s after the database came back\n%s" % (RECOVERY_SECONDS, srv.output()[-3000:])
                time.sleep(0.2)
            assert c.append("INBOX", None, None, message("<back-%d@faults.test>" % len(windows), "append"))[0] == "OK"
            assert c.fetch("1", "(BODY.PEEK[])")[0] == "OK"
            recovery.append(time.time() - t3)
            c.logout()
            fresh.logout()
        time.sleep(3)
    finally:
        sender.stop()
        session.stop()

    assert session.error is None, "the session ended: %s\n%s" % (session.error, srv.output()[-3000:])
    for sent_at, answered_at, name, typ, data in session.log:
        inside = any(t1 <= sent_at and answered_at <= t2 for _, t1, t2, _ in windows)
        near = any(t0 <= answered_at and sent_at <= t3 + RECOVERY_SECONDS for t0, _, _, t3 in windows)
        if inside:
            assert unavailable(typ, data), (name, typ, data)
        elif not near:
            assert typ == "OK", (name, typ, data, "outside the outages")
        else:
            assert typ == "OK" or unavailable(typ, data), (name, typ, data)
    assert len(sender.acked) > 50, (len(sender.acked), sender.failures)

    counts = drain(srv, sender.acked)
    appended = session.appended + ["<seed@faults.test>", "<back-1@faults.test>", "<back-2@faults.test>"]
    refused = [m for m, _, _ in session.refused_appends]
    check_once(counts, sender.acked + appended, set(sender.sent) | set(appended) | set(refused), srv.output()[-3000:])
    # A refused APPEND stored nothing, but for one whose statement was in
    # flight when the database went down: its commit may have been written
    # and the answer lost with the connection, an outcome the server cannot
    # know (it answered NO [UNAVAILABLE]).
    in_flight = lambda sent_at, answered_at: any(sent_at <= t1 and t0 <= answered_at for t0, t1, _, _ in windows)
    assert not [m for m, sent_at, answered_at in session.refused_appends
                if counts[m] and not in_flight(sent_at, answered_at)]
    assert not counts["<outage@faults.test>"]
    code = srv.stop()
    assert code == 0, srv.output()[-3000:]


def killed_during_deliveries(srv, senders, tmpdir_path):
    """Kills the server KILLS times in the middle of a queue pass's deliveries
    from the given number of SMTP senders at once; after the restarts every
    acknowledged message is stored exactly once."""
    add_test_users(srv, [USER], PASSWORD)
    srv.start(wait_for=srv.ports["imap"])
    imap = srv.ports["imap"]
    streams = [Deliveries(srv.ports["smtp"], "k%d" % i) for i in range(senders)]
    for d in streams:
        d.start()
    rnd = random.Random(5)
    logs = []
    try:
        for k in range(KILLS):
            # Killed in the middle of a queue pass's deliveries.
            watch = client(imap)
            wait_for_delivery(watch, srv)
            time.sleep(rnd.uniform(0, 0.4))
            srv.proc.kill()
            srv.proc.wait(timeout=30)
            srv.errf.close()
            watch.shutdown()
            logs.append(srv.output())
            srv.log = os.path.join(tmpdir_path, "server-%d.log" % (k + 2))
            srv.start(wait_for=imap)
        time.sleep(2)
    finally:
        for d in streams:
            d.stop()
    acked = [m for d in streams for m in d.acked]
    sent = {m for d in streams for m in d.sent}
    assert len(acked) > 50, (len(acked), [d.failures for d in streams])
    counts = drain(srv, acked)
    check_once(counts, acked, sent, "\n".join(log[-2000:] for log in logs + [srv.output()]))
    code = srv.stop()
    assert code == 0, srv.output()[-3000:]


def test_server_killed_during_deliveries(tmpdir_path, postgres):
    srv = RealServer(tmpdir_path, configure_env={"ORVO_TEST_PG_STORAGE": postgres.env(postgres.new_database())})
    killed_during_deliveries(srv, 1, tmpdir_path)


def test_server_killed_during_deliveries_into_one_maildir_folder(tmpdir_path):
    # Several senders at once: the queue's workers store into the one folder
    # together, their rows committed as groups.
    killed_during_deliveries(RealServer(tmpdir_path), 6, tmpdir_path)
