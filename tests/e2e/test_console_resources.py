"""The bookable-resource pages of the admin console in a real browser (headless Chromium,
browser/console_resources.mjs), against a real server whose domain lives in the PostgreSQL mail storage and whose
JSON-file source holds the groups: the domain choice posted directly, a resource added with a managers' group after
a refusal, edited, and deleted one, one page and all; markup probes in names, descriptions and a group stay text."""
import os
import re

from conftest import SQL_STORAGES, add_test_users, console_server, running
from test_console_browser import browser_peers, run_browser_scenario

PROBE = "<img src=x onerror=alert(1)>"
GROUPS = ["Managers", PROBE]
USER = "bob@example.org"


def stored_names(postgres, database):
    """The resource names the storage's database holds, in id order."""
    return [line for line in postgres.psql("select name from res_resources order by id", database).splitlines() if line]


def test_resource_pages_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    database = postgres.new_database()
    srv = console_server(os.path.join(tmpdir_path, "srv"),
                         configure_env={SQL_STORAGES["pg"]: postgres.env(database)})
    add_test_users(srv, [USER], "pw", groups={name: [USER] for name in GROUPS})
    password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_resources.mjs",
                             ["http://127.0.0.1:%d" % http_port, password, shots, "example.org"], shots, srv)
        for name in ("01-domains", "02-empty", "03-refused", "04-added", "05-edited", "06-one-deleted",
                     "07-page-deleted", "08-all-deleted"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert stored_names(postgres, database) == [], "a resource is left after \"Удалить все\""
        assert srv.proc.poll() is None, srv.output()
