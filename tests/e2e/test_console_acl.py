"""The SMTP access-list pages and the banned-address page in a real browser (headless Chromium,
browser/console_acl.mjs): entries added, filtered, moved and deleted by page and in full; a client banned for its
failed SMTP logins is listed and, its ban lifted, logs in again."""
import os
import re
import smtplib
import subprocess

from consolehttp import Console, alerts, field_value
from conftest import RealServer, add_test_user, free_port, set_server_settings, wait_port
from test_console_browser import BROWSER_DIR, SCENARIO_TIMEOUT, browser_peers
from test_console_settings import stored

PASSWORD = "x"  # adminPassword of RealServer's INI file
CLIENT = "127.0.0.2"  # not among the loopback addresses exempt from bans


def smtp_login(port, password):
    """An SMTP AUTH from CLIENT; True when it succeeds, False when refused or cut off."""
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=10, source_address=(CLIENT, 0)) as c:
            c.login("user@example.org", password)
            return True
    except (smtplib.SMTPException, OSError):
        return False


def test_access_lists_and_bans_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = RealServer(os.path.join(tmpdir_path, "srv"))
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    add_test_user(srv, "user@example.org", "right-password")
    http_port = int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))
    srv.start(wait_for=srv.ports["smtp"])
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        assert smtp_login(srv.ports["smtp"], "right-password"), "the test user cannot log in:\n" + srv.output()[-3000:]
        for _ in range(3):
            assert not smtp_login(srv.ports["smtp"], "wrong")
        assert not smtp_login(srv.ports["smtp"], "right-password"), "the client is not banned after 3 failures"

        r = subprocess.run([node, os.path.join(BROWSER_DIR, "console_acl.mjs"), "http://127.0.0.1:%d" % http_port,
                            PASSWORD, shots, CLIENT],
                           cwd=BROWSER_DIR, capture_output=True, text=True, timeout=SCENARIO_TIMEOUT)
        print(r.stdout)
        assert r.returncode == 0, "browser steps failed (screenshots in %s):\n%s%s\nserver log:\n%s" % (
            shots, r.stdout, r.stderr, srv.output()[-4000:])

        assert stored(srv, "smtp_whitelist|sender") == ["s01@spam.example"]
        assert stored(srv, "smtp_blacklist|sender") == []
        assert smtp_login(srv.ports["smtp"], "right-password"), "the client is still refused after the lift"
        for name in ("01-list", "02-page-deleted", "03-banned", "04-ip-list"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
    finally:
        code = srv.stop()
    assert code == 0, srv.output()


def delivered(port, source, sender):
    """Whether the server takes a message from sender to a local mailbox over a connection from source."""
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=10, source_address=(source, 0)) as c:
            c.sendmail(sender, ["user@example.org"], b"Subject: acl\r\n\r\nbody\r\n")
            return True
    except smtplib.SMTPResponseException as e:
        assert e.smtp_code == 550, e
        return False


def test_access_list_entries_that_can_never_match_are_refused(tmpdir_path):
    """An IP entry must be an address or a CIDR prefix (blanks around its "/" dropped) and a sender entry an address
    or a pattern: what the SMTP check would skip is refused with the value named, nothing stored; the entries
    taken shut out their client and sender."""
    srv = RealServer(os.path.join(tmpdir_path, "srv"))
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port(), "SmtpAcl": True,
                              "BlockSpfFailedSenders": False, "CheckGreylist": False})
    add_test_user(srv, "user@example.org", "right-password")
    http_port = int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))
    srv.start(wait_for=srv.ports["smtp"])
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        con = Console(http_port, PASSWORD)
        for action, field, value in (("blacklist_ip", "ip", "not-an-ip"), ("blacklist_ip", "ip", "127.0.0.3/33"),
                                     ("whitelist_ip", "ip", "host.example"),
                                     ("blacklist_sender", "email", "not an address"),
                                     ("blacklist_sender", "email", "evil.test"),
                                     ("whitelist_sender", "email", "a@b@evil.test")):
            page = con.post(action, **{field: value})
            assert any("«%s»" % value in a for a in alerts(page)), (value, alerts(page))
            assert field_value(page, field) == value, page
        for key in ("smtp_blacklist|ip", "smtp_whitelist|ip", "smtp_blacklist|sender", "smtp_whitelist|sender"):
            assert stored(srv, key) == [], key

        smtp = srv.ports["smtp"]
        assert delivered(smtp, "127.0.0.3", "friend@remote.test")
        con.post("blacklist_ip", ip="127.0.0.3 / 32")
        con.post("blacklist_sender", email="*@Evil.Test")
        assert stored(srv, "smtp_blacklist|ip") == ["127.0.0.3/32"]
        assert stored(srv, "smtp_blacklist|sender") == ["*@evil.test"]
        assert not delivered(smtp, "127.0.0.3", "friend@remote.test")
        assert not delivered(smtp, "127.0.0.4", "spammer@evil.test")
        assert delivered(smtp, "127.0.0.4", "friend@remote.test")
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
