# The folder commands of the real server's IMAP service through Python's
# imaplib: LIST, CREATE, RENAME, DELETE, STATUS, SUBSCRIBE and LSUB.
import imaplib
import os
import re
import time

import pytest

from conftest import RealServer, add_test_user, set_server_settings

USER, PASSWORD = "carol@example.org", "carol-pw"


class FolderServer(RealServer):
    """RealServer with one user whose INBOX holds two messages, one of them seen
    (message files in the maildir; appended once started on the SQL storages)."""

    def __init__(self, root, storage):
        super().__init__(root, configure_env=storage)
        add_test_user(self, USER, PASSWORD)
        self.seeds = [("From: a@example.net\r\nTo: %s\r\nSubject: m%d\r\nMessage-ID: <m%d@example.net>\r\n\r\nhi\r\n"
                       % (USER, i, i), flags) for i, flags in enumerate(("S", ""))]
        if self.storage != "maildir":
            return
        inbox = os.path.join(self.dirs["mail"], "example.org", "carol", ".maildir")
        for d in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(inbox, d), exist_ok=True)
        base = int(time.time()) - 60
        for i, (raw, flags) in enumerate(self.seeds):
            with open(os.path.join(inbox, "cur", "%d.M%dP1.seed:2,%s" % (base + i, i, flags)), "w") as f:
                f.write(raw)

    def start(self, wait_for=None):
        super().start(wait_for)
        if self.storage == "maildir":
            return
        c = self.client()
        try:
            when = imaplib.Time2Internaldate(time.time() - 60)
            for raw, flags in self.seeds:
                typ, data = c.append("INBOX", "(\\Seen)" if flags == "S" else "", when, raw.encode())
                assert typ == "OK", data
        finally:
            c.logout()

    def client(self):
        c = imaplib.IMAP4("127.0.0.1", self.ports["imap"], timeout=30)
        c.login(USER, PASSWORD)
        return c


@pytest.fixture
def server(tmpdir_path, storage):
    srv = FolderServer(tmpdir_path, storage)
    srv.start(wait_for=srv.ports["imap"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


LIST_LINE = re.compile(r'^\((?P<attrs>[^)]*)\) "(?P<sep>[^"]*)" (?P<name>.*)$')


def listing(c, cmd="LIST", ref='""', pattern="*"):
    """{name: attributes} of a LIST or LSUB answer, and the names in order."""
    typ, data = c._simple_command(cmd, ref, pattern)
    assert typ == "OK", data
    typ, data = c._untagged_response(typ, data, cmd)
    names, attrs = [], {}
    for line in data:
        if line is None:
            continue
        m = LIST_LINE.match(line.decode())
        assert m, line
        assert m.group("sep") == "."
        name = m.group("name")
        if name.startswith('"'):
            name = name[1:-1]
        names.append(name)
        attrs[name] = m.group("attrs").split()
    return names, attrs


def status(c, name, items):
    typ, data = c.status(name, "(%s)" % items)
    assert typ == "OK", data
    m = re.match(r'^(.*) \((.*)\)$', data[0].decode())
    words = m.group(2).split()
    return m.group(1), dict(zip(words[::2], map(int, words[1::2])))


def test_folder_commands(server):
    c = server.client()
    try:
        names, attrs = listing(c)
        assert names[0] == "INBOX"
        assert "\\HasNoChildren" in attrs["INBOX"]
        # (The test configuration names no default folders; their special-use
        # attributes are covered by the session tests.)

        # CREATE makes the parents; names with a blank travel quoted.
        assert c.create("Projects.2026")[0] == "OK"
        assert c.create('"My Box"')[0] == "OK"
        typ, data = c.create("projects")
        assert typ == "OK"  # folder names other than INBOX are case-sensitive
        typ, data = c.create("Projects")
        assert typ == "NO" and data == [b"[CANNOT] Mailbox already exist: Projects"], data
        typ, data = c.create("inbox")
        assert typ == "NO" and data == [b"[CANNOT] Mailbox already exist: inbox"], data
        names, attrs = listing(c)
        assert {"Projects", "Projects.2026", "My Box"} <= set(names), names
        assert attrs["Projects"] == ["\\HasChildren"] and attrs["Projects.2026"] == ["\\HasNoChildren"]
        # The reference and the pattern are read together; % stops at the separator.
        names, _ = listing(c, ref="Projects.", pattern="%")
        assert names == ["Projects.2026"]
        names, _ = listing(c, pattern="%")
        assert "Projects.2026" not in names and "Projects" in names
        # An empty pattern asks for the separator alone.
        typ, data = c.list('""', '""')
        assert typ == "OK" and data == [b'(\\Noselect) "." ""'], data
        typ, data = c.list('""', "nothing-like-this*")
        assert typ == "OK" and data == [None], data

        # STATUS answers in its fixed order whatever order is asked.
        name, st = status(c, "INBOX", "UIDNEXT MESSAGES UNSEEN DELETED SIZE RECENT")
        assert name == "INBOX"
        assert list(st) == ["MESSAGES", "RECENT", "UIDNEXT", "UNSEEN", "DELETED", "SIZE"]
        # No session selected INBOX yet: both messages are recent.
        assert st["MESSAGES"] == 2 and st["UNSEEN"] == 1 and st["DELETED"] == 0 and st["RECENT"] == 2
        assert st["SIZE"] > 0 and st["UIDNEXT"] >= 3
        name, st = status(c, '"My Box"', "MESSAGES")
        assert name == '"My Box"' and st == {"MESSAGES": 0}
        typ, data = c.status("Nowhere", "(MESSAGES)")
        assert typ == "NO" and data == [b"[TRYCREATE] Mailbox doesn't exist: Nowhere"], data
        with pytest.raises(imaplib.IMAP4.error, match="Invalid status item FOO."):
            c.status("INBOX", "(FOO)")

        # RENAME moves the subtree.
        assert c.rename("Projects", "Done")[0] == "OK"
        names, attrs = listing(c)
        assert "Done" in names and "Done.2026" in names and "Projects" not in names, names
        typ, data = c.rename("Done", '"My Box"')
        assert typ == "NO" and data == [b'[CANNOT] Mailbox already exist: "My Box"'], data
        typ, data = c.rename("INBOX", "Other")
        assert typ == "NO" and data == [b"[TRYCREATE] Mailbox doesn't exist: INBOX"], data

        # DELETE refuses a folder with a subfolder, then takes it once empty of them.
        typ, data = c.delete("Done")
        assert typ == "NO" and data == [b"[CANNOT] Mailbox has subfolder"], data
        assert c.delete("Done.2026")[0] == "OK"
        assert c.delete("Done")[0] == "OK"
        typ, data = c.delete("Done")
        assert typ == "NO" and data == [b"[TRYCREATE] Mailbox doesn't exist: Done"], data
        names, _ = listing(c)
        assert "Done" not in names and "Done.2026" not in names

        # SUBSCRIBE, LSUB, UNSUBSCRIBE.
        assert c.subscribe('"My Box"')[0] == "OK"
        typ, data = c.subscribe('"My Box"')
        assert typ == "NO" and data == [b'[CANNOT] Mailbox already subscribed: "My Box"'], data
        names, attrs = listing(c, "LSUB")
        assert "My Box" in names and attrs["My Box"] == []
        assert names[0] == "INBOX"
        assert c.unsubscribe('"My Box"')[0] == "OK"
        typ, data = c.unsubscribe('"My Box"')
        assert typ == "NO" and data == [b'[CANNOT] Mailbox not subscribed: "My Box"'], data
        names, _ = listing(c, "LSUB")
        assert "My Box" not in names
        typ, data = c.subscribe("Nowhere")
        assert typ == "NO" and data == [b"[TRYCREATE] Mailbox doesn't exist: Nowhere"], data

        # Quota: one root for the whole mailbox, no limit for this user.
        typ, data = c.getquotaroot("INBOX")
        assert typ == "OK" and data == [[b'INBOX "User quota"'], [b'"User quota" ()']], data
    finally:
        c.logout()


# The maildir domain's name of its junk folder, as the settings database keeps it.
JUNK_KEY = "plugins|2|maildirStorage|example.org|Junk"


@pytest.mark.parametrize("storage", [{}], ids=["maildir"])
def test_settings_committed_meanwhile_reach_the_next_command(server):
    """A setting that another process commits while a session is logged in is
    seen by that session's next command (each command may share one check of
    the settings store among its reads, never with the command before)."""
    c = server.client()
    try:
        assert c.create("Spam")[0] == "OK"
        _, attrs = listing(c)
        assert "\\Junk" not in attrs["Spam"], attrs
        for value, marked in (("Spam", True), ("", False), ("Spam", True)):
            set_server_settings(server, {JUNK_KEY: value})
            _, attrs = listing(c)
            assert ("\\Junk" in attrs["Spam"]) == marked, (value, attrs)
    finally:
        c.logout()


def test_select_and_examine(server):
    c = server.client()
    try:
        typ, data = c.select("INBOX")
        assert typ == "OK" and data == [b"2"], data
        assert c.untagged_responses.get("UNSEEN") == [b"2"], c.untagged_responses
        assert "READ-WRITE" in c.untagged_responses
        typ, data = c.select("Nowhere")
        assert typ == "NO" and data == [b"[TRYCREATE] Mailbox doesn't exist: Nowhere"], data
        typ, data = c.select("INBOX", readonly=True)
        assert typ == "OK" and data == [b"2"], data
        assert c.untagged_responses.get("PERMANENTFLAGS") == [b"()"], c.untagged_responses
    finally:
        c.logout()
