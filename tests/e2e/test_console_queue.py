"""The SMTP queue pages of the admin console in headless Chromium (browser/console_queue.mjs) against the real server
on the SQLite settings file and the SQLite-and-files queue store. A message to a remote address stays queued: the smart
host, an SMTP peer on loopback, answers every recipient with 451. The pages show the chosen store, refuse a change to
another store while the message is queued, list the message, make it due at once ("Обработать": the peer sees a new
attempt and the retry record changes) and delete it (the list is empty, the spool file is gone)."""
import os
import smtplib
import sqlite3
import time

from consolehttp import Console, alerts
from conftest import PostgresDb, RealServer, add_test_user, console_server, free_port, listening_ports, running, \
    set_server_settings, skip_or_fail, wait_listening, wait_port
from test_console_browser import browser_peers, run_browser_scenario

USER, PASSWORD = "alice@example.org", "alice-pw"
RCPT = "bob@remote.example"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file


class RefusingPeer:
    """An SMTP server on loopback (aiosmtpd) that answers every RCPT with 451 and counts the attempts."""

    def __init__(self):
        try:
            from aiosmtpd.controller import Controller
        except ImportError:
            skip_or_fail("python3-aiosmtpd is not installed")
        self.attempts = 0
        peer = self

        class Refuse:
            async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
                peer.attempts += 1
                return "451 4.3.0 try again later"
        self.port = free_port()
        self.controller = Controller(Refuse(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def stop(self):
        self.controller.stop()


def queue_rows(srv):
    """(id, retry_count, last_try_time, file_name) of every item of the SQLite queue store."""
    db = sqlite3.connect(os.path.join(srv.dirs["queue"], "meta", "smtp_queue.sqlite3"), timeout=30)
    try:
        return db.execute("SELECT id, retry_count, last_try_time, file_name FROM queue").fetchall()
    finally:
        db.close()


def stored_choice(srv):
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        row = db.execute("SELECT p.str_value FROM names n JOIN param_values p ON p.name_id = n.id "
                         "WHERE n.name = 'SmtpQueue'").fetchone()
    finally:
        db.close()
    return row[0] if row else None


def wait_until(cond, timeout=40):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def test_queue_pages_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    peer = RefusingPeer()
    try:
        srv = RealServer(os.path.join(tmpdir_path, "srv"), smarthost="127.0.0.1:%d" % peer.port)
        add_test_user(srv, USER, PASSWORD)
        # A failed attempt waits an hour: only the console makes the message due again.
        set_server_settings(srv, {"AuthNeedTLS": False, "SMTPRetryStrategy": [3600, 7200]})
        with running(srv, wait_for=srv.ports["smtp"]) as http:
            choice = stored_choice(srv)
            with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
                c.login(USER, PASSWORD)
                c.sendmail(USER, [RCPT], ("From: %s\r\nTo: %s\r\nSubject: stays queued\r\n\r\nbody\r\n"
                                          % (USER, RCPT)).encode())
            assert wait_until(lambda: peer.attempts >= 1 and queue_rows(srv) and queue_rows(srv)[0][1] == 1), (
                peer.attempts, queue_rows(srv), srv.output()[-3000:])
            [(qid, _, first_try, spool_file)] = queue_rows(srv)
            spool = os.path.join(srv.dirs["queue"], "spool", spool_file)
            assert os.path.isfile(spool), os.listdir(os.path.dirname(spool))
            attempts = peer.attempts

            run_browser_scenario(node, "console_queue.mjs",
                                 ["http://127.0.0.1:%d" % http, ADMIN_PASSWORD, shots, USER, RCPT,
                                  "phase-process"], shots, srv)
            # Made due, the message was tried again at the worker's next pass and waits again.
            assert wait_until(lambda: peer.attempts > attempts), srv.output()[-3000:]
            assert wait_until(lambda: queue_rows(srv) and queue_rows(srv)[0][1] == 1
                              and queue_rows(srv)[0][2] > first_try), queue_rows(srv)
            assert [r[0] for r in queue_rows(srv)] == [qid]

            run_browser_scenario(node, "console_queue.mjs",
                                 ["http://127.0.0.1:%d" % http, ADMIN_PASSWORD, shots, USER, RCPT,
                                  "phase-delete"], shots, srv)
            assert queue_rows(srv) == []
            assert not os.path.exists(spool), "the deleted message's spool file stays"
            assert stored_choice(srv) == choice, "the refused change of store was stored"
            log = srv.output()
            assert "Shutting down" not in log, "a refused save restarted the server"
            assert srv.proc.poll() is None, log
            for name in ("01-store", "02-form", "03-listed", "04-due", "05-refused", "06-deleted"):
                assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
    finally:
        peer.stop()


SQLITE_STORE, PG_STORE = "sqliteFilesSmtpQueue", "pgsqlSmtpQueue"


def store_form(srv, plugin, **fields):
    """The form of a new queue store of plugin as its page posts it."""
    if plugin == SQLITE_STORE:
        fields.setdefault("SMTPQueueDir", srv.dirs["queue"])
    return dict(fields, plugin_name=plugin, new="true", queue_type=plugin)


def test_an_unreachable_postgresql_queue_store_can_be_left(tmpdir_path):
    """A PostgreSQL queue store saved with a port nothing listens on cannot be opened: SMTP stays off after the
    restart. The change back to the SQLite store is taken (nothing was accepted into the store that never opened),
    and SMTP comes back."""
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    with running(srv, wait_for=srv.ports["smtp"]) as http:
        page = Console(http, ADMIN_PASSWORD).post("save_smtp_queue", **store_form(
            srv, PG_STORE, Host="127.0.0.1", Port=str(free_port()), Db="q", User="u", Pass="p", MaxConn="2",
            MaxQueueItems="20"))
        assert not alerts(page), alerts(page)
        assert stored_choice(srv) == PG_STORE
        assert wait_until(lambda: "The SMTP queue store cannot be opened" in srv.output()), srv.output()[-3000:]
        assert wait_port(http, timeout=20), srv.output()
        assert srv.ports["smtp"] not in listening_ports()

        page = Console(http, ADMIN_PASSWORD).post("save_smtp_queue", **store_form(srv, SQLITE_STORE))
        assert not alerts(page), alerts(page)
        assert stored_choice(srv) == SQLITE_STORE
        assert wait_listening([srv.ports["smtp"]], timeout=30), srv.output()[-3000:]
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
            assert c.ehlo("client.test")[0] == 250
        assert srv.output().count("Shutting down") == 2


def test_the_open_postgresql_store_holding_mail_is_kept(tmpdir_path):
    """A message waits in the PostgreSQL queue store this run opened: the change to SQLite is refused with the count,
    and still refused while that PostgreSQL is down and cannot say what it holds; nothing restarts."""
    peer = RefusingPeer()
    queue_db = PostgresDb()
    try:
        srv = console_server(os.path.join(tmpdir_path, "srv"), smarthost="127.0.0.1:%d" % peer.port,
                             configure_env={"ORVO_TEST_PG_QUEUE": queue_db.env()},
                             settings={"AuthNeedTLS": False, "SMTPRetryStrategy": [3600, 7200]})
        add_test_user(srv, USER, PASSWORD)
        with running(srv, wait_for=srv.ports["smtp"]) as http:
            with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
                c.login(USER, PASSWORD)
                c.sendmail(USER, [RCPT], b"Subject: stays queued\r\n\r\nbody\r\n")
            assert wait_until(lambda: peer.attempts >= 1), srv.output()[-3000:]
            assert queue_db.count("smtp_queue") == 1
            con = Console(http, ADMIN_PASSWORD)
            page = con.post("save_smtp_queue", **store_form(srv, SQLITE_STORE))
            assert any("писем в очереди: 1" in a for a in alerts(page)), alerts(page)
            queue_db.stop_server()
            try:
                page = con.post("save_smtp_queue", **store_form(srv, SQLITE_STORE))
                assert any(a.startswith("Не удалось проверить, пуста ли текущая очередь") for a in alerts(page)), (
                    alerts(page))
            finally:
                queue_db.start_server()
            assert stored_choice(srv) == PG_STORE
            assert "Shutting down" not in srv.output()
    finally:
        queue_db.stop()
        peer.stop()
