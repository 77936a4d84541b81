"""The main settings page in a real browser (headless Chromium, browser/console_settings.mjs): a refused save
writes nothing; a saved IMAP port and list are stored, shown after the restart, and the IMAP service moves to the
new port."""
import imaplib
import os
import re
import socket
import sqlite3
import subprocess

from conftest import RealServer, free_port, set_server_settings, wait_port
from test_console_browser import BROWSER_DIR, SCENARIO_TIMEOUT, browser_peers

PASSWORD = "x"  # adminPassword of RealServer's INI file


def stored(srv, name):
    """The values stored under name in the server's SQLite settings file, in order."""
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        return [r[0] for r in db.execute(
            "SELECT coalesce(str_value, int_value) FROM param_values WHERE name_id = "
            "(SELECT id FROM names WHERE name = ?) ORDER BY seq", (name,))]
    finally:
        db.close()


def closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def test_main_settings_saved_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = RealServer(os.path.join(tmpdir_path, "srv"))
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    http_port = int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))
    old_port, new_port = srv.ports["imap"], free_port()
    srv.start(wait_for=old_port)
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        server_name = stored(srv, "ServerName")
        r = subprocess.run([node, os.path.join(BROWSER_DIR, "console_settings.mjs"), "http://127.0.0.1:%d" % http_port,
                            PASSWORD, shots, str(new_port)],
                           cwd=BROWSER_DIR, capture_output=True, text=True, timeout=SCENARIO_TIMEOUT)
        print(r.stdout)
        assert r.returncode == 0, "browser steps failed (screenshots in %s):\n%s%s\nserver log:\n%s" % (
            shots, r.stdout, r.stderr, srv.output()[-4000:])

        assert stored(srv, "IMAPListenPort") == [new_port]
        assert stored(srv, "FullallowedHosts") == ["127.0.0.1", "::1", "10.1.2.0/24"]
        assert stored(srv, "ServerName") == server_name, "the refused save changed the server name"
        # One restart, after the accepted save only; the IMAP service greets on the new port and left the old one.
        assert wait_port(new_port, timeout=20), srv.output()
        imap = imaplib.IMAP4("127.0.0.1", new_port, timeout=10)
        assert imap.welcome.startswith(b"* OK"), imap.welcome
        imap.logout()
        assert closed(old_port), "the old IMAP port still answers"
        log = srv.output()
        assert log.count("<6>[System] Shutting down") == 1, log
        assert srv.proc.poll() is None, log
        for name in ("01-settings", "02-refused", "03-saved", "04-after-restart"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
