"""The SMTP access-list pages and the banned-address page in a real browser (headless Chromium,
browser/console_acl.mjs): entries added, filtered, moved and deleted by page and in full; a client banned for its
failed SMTP logins is listed and, its ban lifted, logs in again."""
import os
import smtplib

from consolehttp import Console, alerts, field_value
from conftest import add_test_user, console_server, running
from test_console_browser import browser_peers, run_browser_scenario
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
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_user(srv, "user@example.org", "right-password")
    with running(srv, wait_for=srv.ports["smtp"]) as http_port:
        assert smtp_login(srv.ports["smtp"], "right-password"), "the test user cannot log in:\n" + srv.output()[-3000:]
        for _ in range(3):
            assert not smtp_login(srv.ports["smtp"], "wrong")
        assert not smtp_login(srv.ports["smtp"], "right-password"), "the client is not banned after 3 failures"

        run_browser_scenario(node, "console_acl.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots, CLIENT],
                             shots, srv)

        assert stored(srv, "smtp_whitelist|sender") == ["s01@spam.example"]
        assert stored(srv, "smtp_blacklist|sender") == []
        assert smtp_login(srv.ports["smtp"], "right-password"), "the client is still refused after the lift"
        for name in ("01-list", "02-page-deleted", "03-banned", "04-ip-list"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name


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
    srv = console_server(os.path.join(tmpdir_path, "srv"),
                         settings={"SmtpAcl": True, "BlockSpfFailedSenders": False, "CheckGreylist": False})
    add_test_user(srv, "user@example.org", "right-password")
    with running(srv, wait_for=srv.ports["smtp"]) as http_port:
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
