# The user's quota as APPEND and COPY meet it over IMAP: what one session
# stored counts at once for the checks of another session of the mailbox.
import json
import os

import pytest

from imapwire import UserServer

QUOTA_MB = 1


def message(subject, size):
    head = ("From: a@example.net\r\nTo: wire@example.org\r\nSubject: %s\r\n\r\n" % subject).encode()
    return head + b"x" * (size - len(head) - 2) + b"\r\n"


def set_quota(srv, mb):
    d = srv.dirs["users"]
    (name,) = [f for f in os.listdir(d) if f.endswith(".gob")]
    with open(os.path.join(d, name)) as f:
        doc = json.load(f)
    for u in doc["Users"]:
        u["Quota"] = mb
    with open(os.path.join(d, name), "w") as f:
        json.dump(doc, f)


@pytest.mark.parametrize("storage", ["maildir"], indirect=True)
def test_quota_counts_what_another_session_stored_meanwhile(tmpdir_path, storage):
    """A (INBOX selected) appends and copies below the quota; B fills the
    mailbox past it in another folder; A's next APPEND and COPY are refused;
    once B expunged its message, both go through again."""
    srv = UserServer(tmpdir_path, storage)
    set_quota(srv, QUOTA_MB)
    srv.start(wait_for=srv.ports["imap"])
    try:
        a, b = srv.wire(), srv.wire()
        small = message("small", 2048)
        a.cmd("CREATE Kept").ok()
        b.cmd("CREATE Fill").ok()
        a.cmd(["APPEND INBOX ", small]).ok()
        a.cmd("SELECT INBOX").ok()
        a.cmd("COPY 1 Kept").ok()
        a.cmd(["APPEND Kept ", small]).ok()

        b.cmd(["APPEND Fill ", message("big", QUOTA_MB * 1024 * 1024 + 4096)]).ok()
        r = a.cmd(["APPEND INBOX ", small])
        assert r.tagged.endswith(b"NO [CANNOT] User quota exceeded"), r.tagged
        r = a.cmd("COPY 1 Kept")
        assert r.tagged.endswith(b"NO [CANNOT] No space for messages to copy"), r.tagged

        b.cmd("SELECT Fill").ok()
        b.cmd("STORE 1 +FLAGS (\\Deleted)").ok()
        b.cmd("EXPUNGE").ok()
        a.cmd(["APPEND INBOX ", small]).ok()
        a.cmd("COPY 1 Kept").ok()
        r = a.cmd("STATUS Kept (MESSAGES)").ok()
        assert r.untagged == [b"* STATUS Kept (MESSAGES 3)"], r.untagged
        a.close()
        b.close()
    finally:
        code = srv.stop()
    assert code == 0, srv.output()[-4000:]
