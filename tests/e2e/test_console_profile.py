"""The user console's own pages in a real browser (headless Chromium, browser/console_profile.mjs): a mail user of
the PostgreSQL mail storage logs in, sees the profile with the mail, address-book and calendar settings, and hides
and shows again the recovery folder."""
import os
import sqlite3

from consolehttp import ERROR_PAGE, Console
from conftest import SQL_STORAGES, add_test_user, console_server, running
from test_console_browser import browser_peers, run_browser_scenario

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
    srv = console_server(os.path.join(tmpdir_path, "srv"), configure_env={SQL_STORAGES["pg"]: postgres.env(
        postgres.new_database())})
    add_test_user(srv, USER, PASSWORD)
    enable_recovery(srv, "example.org")
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_profile.mjs", ["http://127.0.0.1:%d" % http_port, USER, PASSWORD, shots],
                             shots, srv)
        for name in ("01-profile", "02-recovery", "03-hidden", "04-shown"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert srv.proc.poll() is None, srv.output()


def test_recovery_page_of_a_storage_that_cannot_tell_is_the_error_page(tmpdir_path):
    """The maildir storage keeps no recovery folder, so it cannot say whether one is hidden: asked for anyway, the
    recovery page is the error page, not a box ticked on a guess."""
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_user(srv, USER, PASSWORD)
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        con = Console(http_port, PASSWORD, user=USER)
        page = con.post("recovery_settings")
        assert ERROR_PAGE in page and 'name="show_recovery"' not in page, page
