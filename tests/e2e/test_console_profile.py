"""The user console's own pages in a real browser (headless Chromium, browser/console_profile.mjs): a mail user of
the PostgreSQL mail storage logs in, sees the profile with the mail, address-book and calendar settings, and hides
and shows again the recovery folder."""
import os
import re
import sqlite3
import subprocess

from conftest import SQL_STORAGES, RealServer, add_test_user, free_port, set_server_settings, wait_port
from test_console_browser import BROWSER_DIR, browser_peers

USER, PASSWORD = "bob@example.org", "bob-secret"


def enable_recovery(srv, domain):
    """Turns on the recovery folder of the SQL storage's domain in the server's SQLite settings file."""
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        n = db.execute("UPDATE param_values SET bool_value = 1 WHERE name_id IN "
                       "(SELECT id FROM names WHERE name LIKE ?)", ("%%|%s|RecoveryEnabled" % domain,)).rowcount
        assert n == 1, n
        db.commit()
    finally:
        db.close()


def test_profile_and_recovery_folder_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = RealServer(os.path.join(tmpdir_path, "srv"), configure_env={SQL_STORAGES["pg"]: postgres.env(
        postgres.new_database())})
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    add_test_user(srv, USER, PASSWORD)
    enable_recovery(srv, "example.org")
    http_port = int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))
    srv.start(wait_for=srv.ports["imap"])
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        r = subprocess.run([node, os.path.join(BROWSER_DIR, "console_profile.mjs"), "http://127.0.0.1:%d" % http_port,
                            USER, PASSWORD, shots],
                           cwd=BROWSER_DIR, capture_output=True, text=True, timeout=120)
        print(r.stdout)
        assert r.returncode == 0, "browser steps failed (screenshots in %s):\n%s%s\nserver log:\n%s" % (
            shots, r.stdout, r.stderr, srv.output()[-4000:])
        for name in ("01-profile", "02-recovery", "03-hidden", "04-shown"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert srv.proc.poll() is None, srv.output()
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
