"""A mail user's own incoming rules made in a real browser (headless Chromium, browser/console_rules_user.mjs) on the
user console of a real server with a maildir domain: mail sent over SMTP afterwards is filed by them (IMAP): the
subject rule moves its message to F with the flag, the copy rule delivers a copy to the other mailbox, the
switched-off and the deleted rule leave theirs in the INBOX, as they do a message no rule is about."""
import email
import imaplib
import os
import re
import smtplib
import time

from conftest import RealServer, add_test_users, free_port, set_server_settings, wait_port
from test_console_browser import browser_peers, console_port, run_browser_scenario

BOB, ANN, PASSWORD = "bob@example.org", "ann@example.org", "rules-secret"


def folder(port, login, name):
    """(subject, flags) of every message of folder name of login, in order."""
    c = imaplib.IMAP4("127.0.0.1", port, timeout=10)
    try:
        c.login(login, PASSWORD)
        typ, data = c.select(name, readonly=True)
        assert typ == "OK", data
        out = []
        for n in range(1, int(data[0]) + 1):
            typ, msg = c.fetch(str(n), "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            assert typ == "OK", msg
            flags = re.search(rb"FLAGS \(([^)]*)\)", msg[0][0]).group(1).decode().split()
            out.append((email.message_from_bytes(msg[0][1])["Subject"], sorted(flags)))
        return out
    finally:
        c.logout()


def wait_count(port, login, name, n, timeout=30):
    deadline = time.time() + timeout
    got = []
    while time.time() < deadline:
        got = folder(port, login, name)
        if len(got) >= n:
            return got
        time.sleep(0.3)
    return got


def test_rules_made_in_the_browser_file_the_mail(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = RealServer(os.path.join(tmpdir_path, "srv"))
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    add_test_users(srv, [BOB, ANN], PASSWORD)
    http_port = console_port(srv)
    srv.start(wait_for=srv.ports["imap"])
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        imap = srv.ports["imap"]
        c = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
        try:
            c.login(BOB, PASSWORD)
            assert c.create("F")[0] == "OK"
        finally:
            c.logout()

        run_browser_scenario(node, "console_rules_user.mjs",
                             ["http://127.0.0.1:%d" % http_port, BOB, PASSWORD, ANN, shots], shots, srv)
        for name in ("01-empty", "02-created", "03-editor", "03-edited", "04-reordered", "05-disabled", "06-deleted", "07-final"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name

        subjects = ["XFLAG one", "YCOPY two", "ZOFF three", "<img src=x onerror=alert(1)> four", "plain five"]
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            for subject in subjects:
                assert s.mail("someone@example.net")[0] == 250
                assert s.rcpt(BOB)[0] == 250
                code, msg = s.data(("Subject: %s\r\n\r\nhello\r\n" % subject).encode())
                assert code == 250, (subject, msg)

        inbox = wait_count(imap, BOB, "INBOX", 4)
        # Deliveries run in parallel: the order in the folder is not the order sent.
        assert sorted(m[0] for m in inbox) == sorted(subjects[1:]), inbox
        assert all("\\Flagged" not in m[1] for m in inbox), inbox
        filed = folder(imap, BOB, "F")
        assert [(m[0], "\\Flagged" in m[1]) for m in filed] == [("XFLAG one", True)], filed
        copies = wait_count(imap, ANN, "INBOX", 1)
        assert [m[0] for m in copies] == ["YCOPY two"], copies
        assert srv.proc.poll() is None, srv.output()
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
