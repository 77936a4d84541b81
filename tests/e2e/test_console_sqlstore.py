"""The PostgreSQL mail storage's own console pages against a real server whose domain lives in a database of the
test PostgreSQL. In headless Chromium (browser/console_sqlstore.mjs): the storage's control panel, its mailbox list,
a filter, one mailbox deleted after its question, and the export of a mailbox of 1,000 messages (and a few in a
folder and a nested folder) with its progress until "Выгрузка завершена". mbsync then reads the exported tree, and
every message is byte for byte what IMAP FETCH BODY[] gives, with its flags."""
import imaplib
import os
import re
import stat

from conftest import SQL_STORAGES, add_test_users, assert_same_messages, console_server, fetch_all, need, \
    read_with_mbsync, running
from test_console_browser import browser_peers, run_browser_scenario
from test_console_export import COUNT, append_inbox, message

USER, OTHER, PASSWORD = "alice@example.org", "bob@example.org", "alice-secret"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file
FOLDERS = ["Sent", "Work"]


def registered(postgres, database):
    """The addresses of the storage's mailboxes table, sorted."""
    return postgres.psql("select email from mailboxes order by email", database).split()


def test_sql_storage_pages_and_export(tmpdir_path, postgres):
    node = browser_peers()
    need("mbsync")
    shots = os.path.join(tmpdir_path, "screenshots")
    database = postgres.new_database()
    srv = console_server(os.path.join(tmpdir_path, "srv"), configure_env={SQL_STORAGES["pg"]: postgres.env(database)})
    add_test_users(srv, [USER, OTHER], PASSWORD)
    with running(srv, wait_for=srv.ports["imap"]) as http:
        append_inbox(srv.ports["imap"])
        imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=30)
        imap.login(USER, PASSWORD)
        for n, folder in enumerate(FOLDERS):
            typ, data = imap.create(folder)
            assert typ == "OK" or b"exists" in data[0].lower(), data
            for i in range(COUNT + 3 * n, COUNT + 3 * n + 3):
                typ, data = imap.append(folder, r"(\Seen)", None, message(i))
                assert typ == "OK", (i, data)
        want = {"INBOX": fetch_all(imap, "INBOX")}
        for folder in FOLDERS:
            want[folder] = fetch_all(imap, folder)
        imap.logout()
        assert len(want["INBOX"]) == COUNT
        other = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=30)
        other.login(OTHER, PASSWORD)  # the mailbox comes into being at its first login
        other.logout()
        assert registered(postgres, database) == [USER, OTHER]

        target = os.path.join(srv.dirs["data"], "export", USER)
        run_browser_scenario(node, "console_sqlstore.mjs",
                             ["http://127.0.0.1:%d" % http, ADMIN_PASSWORD, shots, "example.org", USER, OTHER, target,
                              sum(len(m) for m in want.values())],
                             shots, srv)
        for name in ("01-mailboxes", "02-filtered", "03-deleted", "04-export-page", "05-running", "06-finished"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert registered(postgres, database) == [USER]

        # The tree: owner-only folders and files, new and tmp empty, a folder per listed folder.
        inbox = os.path.join(target, ".maildir")
        for d in (inbox, os.path.join(inbox, "cur"), os.path.join(inbox, ".Sent", "cur")):
            assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, d
        for d in ("new", "tmp"):
            assert os.listdir(os.path.join(inbox, d)) == [], d
        files = os.listdir(os.path.join(inbox, "cur"))
        assert len(files) == COUNT
        assert all(stat.S_IMODE(os.stat(os.path.join(inbox, "cur", n)).st_mode) == 0o600 for n in files)
        assert all(re.fullmatch(r"\d+\.0-[0-9a-f]{32}:2,[A-Z]*", n) for n in files), files[:5]

        got = read_with_mbsync(tmpdir_path, target)
        # The mailbox's other folders (made at its first login) come out empty.
        assert sorted(f for f in got if got[f]) == sorted(["INBOX"] + FOLDERS), sorted(got)
        assert_same_messages(got, want)
        assert srv.proc.poll() is None, srv.output()
