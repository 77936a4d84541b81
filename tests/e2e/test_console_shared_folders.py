"""The shared-folder pages of the admin console in a real browser (headless Chromium,
browser/console_shared_folders.mjs), against a real server whose domain lives in the PostgreSQL mail storage: the
administrator makes a folder with a subfolder and grants the subfolder to one user. Over IMAP that user lists the
subfolder under the shared root and reads and writes it, while the folder he was not granted is refused to him, and
a user without a grant neither lists nor opens either."""
import base64
import imaplib
import os
import re

from conftest import SQL_STORAGES, add_test_users, console_server, running
from test_console_browser import browser_peers, run_browser_scenario

ROOT = "Общие папки"  # the storage's default shared root
TOP, SUB = "Проекты", "Отчёты"
GRANTEE, OTHER = "bob@example.org", "carl@example.org"
PASSWORD = "pw"
MESSAGE = b"From: bob@example.org\r\nSubject: report\r\n\r\nquarterly\r\n"


def utf7(name):
    """name as an IMAP mailbox name in modified UTF-7."""
    out, run = [], []

    def flush():
        if run:
            raw = base64.b64encode("".join(run).encode("utf-16-be")).decode().rstrip("=").replace("/", ",")
            out.append("&" + raw + "-")
            run.clear()
    for ch in name:
        if 0x20 <= ord(ch) <= 0x7e:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


def listed(imap):
    """The mailbox names a LIST of everything answers."""
    typ, data = imap.list('""', "*")
    assert typ == "OK", data
    names = []
    for line in data:
        m = re.match(rb'\(.*?\) (?:"."|NIL) (.*)$', line)
        assert m, line
        names.append(m.group(1).decode().strip('"'))
    return names


def quoted(name):
    return '"' + name + '"'


def test_shared_folder_pages_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    database = postgres.new_database()
    srv = console_server(os.path.join(tmpdir_path, "srv"),
                         configure_env={SQL_STORAGES["pg"]: postgres.env(database)})
    add_test_users(srv, [GRANTEE, OTHER], PASSWORD)
    password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_shared_folders.mjs",
                             ["http://127.0.0.1:%d" % http_port, password, shots, "example.org", TOP, SUB, GRANTEE],
                             shots, srv)
        for name in ("01-domains", "02-empty", "03-made", "04-probe-deleted", "05-subfolder", "06-granted",
                     "07-level"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name

        top = utf7(ROOT) + "." + utf7(TOP)
        sub = top + "." + utf7(SUB)
        imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
        imap.login(GRANTEE, PASSWORD)
        names = listed(imap)
        assert sub in names, names
        assert top not in names, names
        typ, data = imap.append(quoted(sub), None, None, MESSAGE)
        assert typ == "OK", data
        typ, data = imap.select(quoted(sub))
        assert typ == "OK" and data == [b"1"], data
        typ, data = imap.fetch("1", "(BODY.PEEK[])")
        assert typ == "OK" and data[0][1] == MESSAGE, data
        # The folder above was not granted: not opened, not written.
        typ, data = imap.select(quoted(top))
        assert typ == "NO", data
        try:
            typ, data = imap.append(quoted(top), None, None, MESSAGE)
        except imaplib.IMAP4.error as e:
            typ, data = "NO", [str(e)]
        assert typ == "NO", data
        imap.logout()

        other = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
        other.login(OTHER, PASSWORD)
        names = listed(other)
        assert sub not in names and top not in names, names
        for name in (sub, top):
            typ, data = other.select(quoted(name))
            assert typ == "NO", (name, data)
        other.logout()
        assert srv.proc.poll() is None, srv.output()
