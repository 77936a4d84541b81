"""The migration-mode pages in a real browser (headless Chromium, browser/console_migration.mjs): a domain's
virtual domain, servers (an IPv6 server in brackets) and local addresses are refused on a bad line, saved, shown,
opened again and deleted, which leaves none of the domain's keys in the settings store."""
import os
import sqlite3

from conftest import console_server, running
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file
DOMAIN = "example.org"  # RealServer's local domain


def stored(srv, name):
    """The values stored under name in the server's SQLite settings file, in order."""
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        return [r[0] for r in db.execute(
            "SELECT coalesce(str_value, int_value, bool_value) FROM param_values WHERE name_id = "
            "(SELECT id FROM names WHERE name = ?) ORDER BY seq", (name,))]
    finally:
        db.close()


def test_migrating_domain_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = console_server(os.path.join(tmpdir_path, "srv"), settings={"MigrationMode": True})
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_migration.mjs",
                             ["http://127.0.0.1:%d" % http_port, PASSWORD, shots, DOMAIN], shots, srv)
        # The deletion removed every key of the domain, the reverse entry of its virtual domain included.
        virtual = "old<img src=x onerror=alert(1)>.example"
        for name in ("MigrationMode|%s|Enabled" % DOMAIN, "MigrationMode|%s|VirtualDomain" % DOMAIN,
                     "MigrationMode|%s|LocalEmails" % DOMAIN, "MigrationMode|%s|OtherServers" % DOMAIN,
                     "MigrationMode|Virtual2Dom|%s" % virtual):
            assert stored(srv, name) in ([], [0], [""]), (name, stored(srv, name))
        for name in ("01-empty-list", "02-refused", "03-listed", "04-form", "05-deleted"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert srv.proc.poll() is None, srv.output()
