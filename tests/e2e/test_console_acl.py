"""The SMTP access-list pages and the banned-address page in a real browser (headless Chromium,
browser/console_acl.mjs): entries added, filtered, moved and deleted by page and in full; a client banned for its
failed SMTP logins is listed and, its ban lifted, logs in again."""
import os
import re
import smtplib
import subprocess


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
