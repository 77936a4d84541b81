"""The JSON-file user database's own console pages in a real browser (headless Chromium,
browser/console_jsonfile.mjs) against a real server on a SQLite settings database: the maildir domain "new.test"
and a JSON-file source for it are added on the storage and provider pages, then the source's own pages are
opened from the provider list. The user made on
the page gets mail and logs in over IMAP with the password set there (stored as a salted digest, never in the
clear); the group and the redirect made there expand at RCPT to their members and target."""
import imaplib
import json
import os
import smtplib

from conftest import console_server, running, send_subjects, wait_messages
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file
DOMAIN = "new.test"
PROVIDER = "json-new.test"
USER_PASSWORD = "carol's secret 1"
CAROL, DAVE = "carol@" + DOMAIN, "dave@" + DOMAIN


def test_users_groups_and_redirects_made_in_the_browser_get_mail(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_jsonfile.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots,
                                                             PROVIDER, DOMAIN, USER_PASSWORD, srv.dirs["mail"],
                                                             os.path.join(srv.dirs["users"], DOMAIN)], shots, srv)
        for name in ("00-source-added", "01-main", "02-refused", "03-users", "04-members", "05-redirects"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name

        files = [f for f in os.listdir(os.path.join(srv.dirs["users"], DOMAIN)) if f.endswith(".gob")]
        assert len(files) == 1, files
        text = open(os.path.join(srv.dirs["users"], DOMAIN, files[0])).read()
        doc = json.loads(text)
        assert [u["Email"] for u in doc["Users"]] == [CAROL, DAVE], doc
        assert all(u["Password"].startswith("$6$") for u in doc["Users"]), doc["Users"]
        assert USER_PASSWORD not in text
        assert doc["Redirects"][0]["Destinations"] == [CAROL], doc["Redirects"]

        for rcpt, subject in ((CAROL, "to carol"), ("team@" + DOMAIN, "to the team"),
                              ("info@" + DOMAIN, "to the desk")):
            send_subjects(srv, rcpt, [subject])
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            assert s.mail("someone@example.net")[0] == 250
            assert s.rcpt("nobody@" + DOMAIN)[0] == 550

        imap = srv.ports["imap"]
        for login, want in ((CAROL, ["to carol", "to the desk", "to the team"]), (DAVE, ["to the team"])):
            got = wait_messages(imap, login, USER_PASSWORD, len(want), timeout=60)
            assert sorted(m["Subject"] for _, m in got) == want, login
        c = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
        try:
            c.login(CAROL, "wrong")
            raise AssertionError("a wrong password logged in")
        except imaplib.IMAP4.error:
            pass
        finally:
            c.shutdown()
        assert srv.proc.poll() is None, srv.output()
