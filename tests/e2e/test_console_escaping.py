"""Stored names that read as markup on the console pages, in a real browser (headless Chromium,
browser/console_escaping.mjs) against a real server: a user and a group of its JSON-file source named with
& < > " ' and a character reference are shown exactly as stored wherever the pages show them, neither as markup
nor escaped twice."""
import json
import os

from conftest import add_test_users, console_server, json_source_id, running
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file
# Every character the pages must escape, a tag that would become an element and a reference that must stay text.
NAME = "Tom & \"Jerry\" <mark>'x'</mark> &amp; &lt;"
EMAIL = "tom@example.org"


def test_names_are_shown_as_stored(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_users(srv, [EMAIL], "secret", groups={NAME: [EMAIL]})
    path = os.path.join(srv.dirs["users"], "jsonUserDB_%s.gob" % json_source_id(srv))
    doc = json.load(open(path))
    doc["Users"][0].update(DisplayName=NAME, AlternateEmails=[NAME])
    with open(path, "w") as f:
        json.dump(doc, f)
    with running(srv) as http_port:
        run_browser_scenario(node, "console_escaping.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots, NAME,
                                                            EMAIL], shots, srv)
        for name in ("01-users", "02-user", "03-members"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
