"""The export of a maildir mailbox from the admin console against the real server. 1,000 messages (and a few in
a folder) are appended over IMAP; in headless Chromium (browser/console_export.mjs) the storage's control panel,
its mailbox list and the export page start the export and show its progress until "Выгрузка завершена". mbsync
then reads the exported tree, and every message it copies out is byte for byte what IMAP FETCH BODY[] gives, with
its flags."""
import concurrent.futures
import imaplib
import os
import re
import stat
import time

from consolehttp import ERROR_PAGE, Console, alerts, field_value
from conftest import add_test_user, assert_same_messages, console_server, fetch_all, need, read_with_mbsync, \
    running
from test_console_browser import browser_peers, run_browser_scenario

USER, PASSWORD = "alice@example.org", "alice-secret"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file
COUNT = 1000
APPENDERS = 4


def message(i):
    """Message i: its own subject; every seventh with a larger body, every fifth with 8-bit UTF-8 text."""
    body = "Line %d of message %d.\r\n" % (i, i)
    if i % 7 == 0:
        body += "".join("padding line %05d %s\r\n" % (n, "x" * 60) for n in range(300))
    if i % 5 == 0:
        body += "Привет, мир: %d\r\n" % i
    return ("From: bob@remote.example\r\nTo: %s\r\nSubject: export %04d\r\nMessage-ID: <e%d@remote.example>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n%s" % (USER, i, i, body)).encode()


def flags_of(i):
    return {0: None, 1: r"(\Seen)", 2: r"(\Seen \Flagged)"}[i % 3]


def append_slice(port, numbers):
    """APPENDs the messages of numbers into the INBOX over a connection of its own."""
    imap = imaplib.IMAP4("127.0.0.1", port, timeout=60)
    imap.login(USER, PASSWORD)
    for i in numbers:
        typ, data = imap.append("INBOX", flags_of(i), None, message(i))
        assert typ == "OK", (i, data)
    imap.logout()


def append_inbox(port):
    """APPENDs the COUNT messages into the INBOX over APPENDERS connections at once."""
    with concurrent.futures.ThreadPoolExecutor(APPENDERS) as pool:
        for f in [pool.submit(append_slice, port, range(k, COUNT, APPENDERS)) for k in range(APPENDERS)]:
            f.result()


def server_of_user(root, configure_env=None):
    """A console test's RealServer with the mailbox USER."""
    srv = console_server(root, configure_env=configure_env)
    add_test_user(srv, USER, PASSWORD)
    return srv


def test_mailbox_export_from_the_console(tmpdir_path):
    node = browser_peers()
    need("mbsync")
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = server_of_user(os.path.join(tmpdir_path, "srv"))
    with running(srv, wait_for=srv.ports["imap"]) as http:
        append_inbox(srv.ports["imap"])
        imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=30)
        imap.login(USER, PASSWORD)
        typ, data = imap.create("Sent")
        assert typ == "OK", data
        for i in range(COUNT, COUNT + 3):
            typ, data = imap.append("Sent", r"(\Seen)", None, message(i))
            assert typ == "OK", (i, data)
        want = {"INBOX": fetch_all(imap, "INBOX"), "Sent": fetch_all(imap, "Sent")}
        assert len(want["INBOX"]) == COUNT and len(want["Sent"]) == 3

        target = os.path.join(srv.dirs["data"], "export", USER)
        run_browser_scenario(node, "console_export.mjs",
                             ["http://127.0.0.1:%d" % http, ADMIN_PASSWORD, shots, "example.org", USER, target],
                             shots, srv)
        for name in ("01-mailboxes", "02-export-page", "03-running", "04-finished", "05-again"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name

        # The tree: owner-only folders and files, new and tmp empty, the folder inside the INBOX's directory.
        inbox = os.path.join(target, ".maildir")
        for d in (target, inbox, os.path.join(inbox, "cur"), os.path.join(inbox, ".Sent", "cur")):
            assert stat.S_IMODE(os.stat(d).st_mode) == 0o700, d
        for d in ("new", "tmp"):
            assert os.listdir(os.path.join(inbox, d)) == [], d
        files = os.listdir(os.path.join(inbox, "cur"))
        assert len(files) == COUNT
        assert all(stat.S_IMODE(os.stat(os.path.join(inbox, "cur", n)).st_mode) == 0o600 for n in files)
        on_disk = {}
        for n in files:
            data = open(os.path.join(inbox, "cur", n), "rb").read()
            on_disk[re.search(rb"^Subject: (.*?)\r?$", data, re.M).group(1)] = data
        assert on_disk == {s: d for s, (d, _) in want["INBOX"].items()}

        got = read_with_mbsync(tmpdir_path, target)
        assert sorted(got) == ["INBOX", "Sent"], sorted(got)
        assert_same_messages(got, want)
        imap.logout()


def test_export_takes_a_registered_mailbox_into_an_empty_folder(tmpdir_path, storage):
    """On each storage: an export posted for an address without a mailbox is the error page and creates nothing
    (no mailbox in the list, no folder); a second export into the folder that holds the first is refused at its
    start with the folder named, and writes nothing more."""
    srv = server_of_user(os.path.join(tmpdir_path, "srv"), storage)
    with running(srv, wait_for=srv.ports["imap"]) as http:
        append_slice(srv.ports["imap"], range(2))
        con = Console(http, ADMIN_PASSWORD)
        plugin = field_value(con.post("mail_storages"), "PluginName")
        assert plugin, "no control panel of the storage"

        def page(sub_action, **fields):
            return con.post("mailstor_ctl", sub_action=sub_action, MailDomain="example.org", PluginName=plugin,
                            **fields)

        root = os.path.join(srv.dirs["data"], "export")
        ghost = os.path.join(root, "ghost@example.org")
        assert ERROR_PAGE in page("export_mailbox", email="ghost@example.org", target_folder=ghost)
        listed = page("mailboxes")
        assert USER in listed and "ghost@example.org" not in listed, listed
        assert not os.path.exists(ghost)

        target = os.path.join(root, USER)
        cur = os.path.join(target, ".maildir", "cur")
        shown = page("export_mailbox", email=USER, target_folder=target)
        deadline = time.time() + 60
        while not alerts(shown, "success") and time.time() < deadline:
            assert not alerts(shown), alerts(shown)
            time.sleep(0.2)
            shown = page("page_export_mailbox", email=USER)
        assert any(a.startswith("Выгрузка завершена") for a in alerts(shown, "success")), shown
        assert len(os.listdir(cur)) == 2

        shown = page("export_mailbox", email=USER, target_folder=target)
        assert any("Папка выгрузки %s не пуста" % target in a for a in alerts(shown)), shown
        assert len(os.listdir(cur)) == 2
        assert not any(a.startswith("Выгрузка завершена") for a in alerts(page("page_export_mailbox", email=USER),
                                                                           "success"))
