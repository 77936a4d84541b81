"""The mail-storage and user-database provider pages in a real browser (headless Chromium,
browser/console_stores.mjs) against a real server on a fresh SQLite settings database: a maildir domain added
after its check, a PostgreSQL domain whose check fails with a bad password and passes with the right one, and an
LDAP source on a real slapd whose users then receive mail and log in over IMAP without a restart."""
import imaplib
import os
import smtplib
import sqlite3

from conftest import RealServer, running
from test_console_browser import browser_peers, run_browser_scenario
from test_ldap_users import Directory, user

PASSWORD = "x"  # adminPassword of RealServer's INI file
OU = "ou=e2e,dc=orvo,dc=test"


def stored_text(srv, text):
    """The settings names and text values of the server's SQLite settings file that hold text."""
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        return [r[0] for r in db.execute(
            "SELECT n.name || '=' || coalesce(v.str_value, '') FROM names n JOIN param_values v ON v.name_id = n.id "
            "WHERE instr(n.name, ?1) > 0 OR instr(coalesce(v.str_value, ''), ?1) > 0", (text,))]
    finally:
        db.close()


def test_storages_and_providers_added_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    directory = Directory()
    try:
        directory.add("dn: %s\nobjectClass: organizationalUnit\nou: e2e\n\n" % OU +
                      user("ann", "ann secret").replace("@dir.test", "@new.test"))
        info = directory.info
        shots = os.path.join(tmpdir_path, "screenshots")
        srv = RealServer(os.path.join(tmpdir_path, "srv"))
        pg_db = postgres.new_database()
        with running(srv, wait_for=srv.ports["imap"]) as http:
            run_browser_scenario(node, "console_stores.mjs", [
                "http://127.0.0.1:%d" % http, PASSWORD, shots, srv.dirs["mail"], postgres.env(pg_db),
                "|".join([info["uri"], info["service_dn"], info["service_password"], OU]), "ann@new.test"],
                shots, srv)

            assert stored_text(srv, "temp_") == [], "a check left its temporary settings"
            domains = [v.split("=", 1)[1] for v in stored_text(srv, "") if v.startswith("MailStorages=")]
            assert domains == ["example.org", "new.test", "pg.test"], domains
            # The LDAP source serves new.test at once: its user is a mailbox for SMTP and logs in over IMAP.
            with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=30) as s:
                s.ehlo("client.test")
                assert s.mail("someone@example.net") == (250, b"OK")
                assert s.rcpt("ann@new.test")[0] == 250
                assert s.rcpt("nobody@new.test")[0] == 550
            imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=30)
            typ, _ = imap.login("ann@new.test", "ann secret")
            assert typ == "OK"
            imap.logout()
            for name in ("01-storages", "02-maildir-checked", "03-maildir-added", "04-pg-refused", "05-pg-checked",
                         "06-ldap-checked", "07-ldap-added"):
                assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
    finally:
        directory.stop()
