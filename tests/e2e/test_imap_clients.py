# The IMAP service of the real server driven by real clients: openssl
# s_client (STARTTLS), mbsync against a local maildir, mutt in a pseudo
# terminal, curl.
import email
import fcntl
import imaplib
import os
import pty
import re
import select
import signal
import ssl
import struct
import subprocess
import termios
import time

import pytest

from conftest import RealServer, add_test_certificate, add_test_user, need

USER, PASSWORD = "alice@example.org", "alice-pw"


def message(mid, subject, body="hello\r\n", sender="bob@example.net"):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n"
            "Message-ID: <%s>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n%s"
            % (sender, USER, subject, mid, body)).encode()


def write_maildir(folder_dir, messages):
    """Places message files into cur/ of a maildir folder (cur/new/tmp
    created) as a delivery program would."""
    for d in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(folder_dir, d), exist_ok=True)
    base = int(time.time()) - 3600
    for i, raw in enumerate(messages):
        with open(os.path.join(folder_dir, "cur", "%d.M%dP%d.seed:2," % (base + i, i, os.getpid())), "wb") as f:
            f.write(raw)


def maildir_ids(folder_dir):
    """Message-ID of every message file of a maildir folder, in a list (so
    duplicates show)."""
    ids = []
    for sub in ("cur", "new"):
        d = os.path.join(folder_dir, sub)
        for name in os.listdir(d) if os.path.isdir(d) else []:
            with open(os.path.join(d, name), "rb") as f:
                ids.append(email.message_from_binary_file(f)["Message-ID"])
    return sorted(ids)


class ImapServer(RealServer):
    """RealServer with a certificate for STARTTLS and IMAPS and one user."""

    def __init__(self, root, storage):
        super().__init__(root, configure_env=storage)
        self.cert = add_test_certificate(self, root)
        add_test_user(self, USER, PASSWORD)
        self.inbox = os.path.join(self.dirs["mail"], "example.org", "alice", ".maildir")
        self.port = self.ports["imap"]

    def client(self):
        c = imaplib.IMAP4("127.0.0.1", self.port, timeout=30)
        c.login(USER, PASSWORD)
        return c

    def seed_inbox(self, messages):
        """Messages in the INBOX as a delivery program leaves them: files in the
        maildir, or appended without flags on the SQL storages."""
        if self.storage == "maildir":
            write_maildir(self.inbox, messages)
        else:
            append(self, messages)


@pytest.fixture
def server(tmpdir_path, storage):
    srv = ImapServer(tmpdir_path, storage)
    srv.start(wait_for=srv.port)
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def server_messages(srv, folder):
    """(UID, flags, Message-ID) of every message of a server folder."""
    c = srv.client()
    try:
        typ, data = c.select(folder, readonly=True)
        assert typ == "OK", data
        typ, data = c.uid("FETCH", "1:*", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        assert typ == "OK", data
        rows = []
        for item in data:
            if not isinstance(item, tuple):
                continue
            meta = item[0].decode()
            uid = int(re.search(r"UID (\d+)", meta).group(1))
            flags = sorted(re.search(r"FLAGS \(([^)]*)\)", meta).group(1).split())
            rows.append((uid, tuple(flags), email.message_from_bytes(item[1])["Message-ID"]))
        return sorted(rows)
    finally:
        c.logout()


def append(srv, messages, folder="INBOX"):
    c = srv.client()
    try:
        for raw in messages:
            typ, data = c.append(folder, "", None, raw)
            assert typ == "OK", data
    finally:
        c.logout()


def test_starttls_then_login_over_tls(server):
    # Plain text: STARTTLS is offered.
    c = imaplib.IMAP4("127.0.0.1", server.port, timeout=10)
    assert "STARTTLS" in c.capabilities, c.capabilities
    c.logout()
    # openssl negotiates STARTTLS and checks the certificate; the capability
    # asked again under TLS no longer offers STARTTLS, and LOGIN works.
    p = subprocess.run([need("openssl"), "s_client", "-starttls", "imap", "-connect", "127.0.0.1:%d" % server.port,
                        "-CAfile", server.cert, "-verify_return_error", "-verify_hostname", "localhost", "-quiet"],
                       input=b"a CAPABILITY\r\nb LOGIN %s %s\r\nc SELECT INBOX\r\nd LOGOUT\r\n"
                       % (USER.encode(), PASSWORD.encode()), capture_output=True, timeout=30)
    out = p.stdout.decode(errors="replace")
    caps = re.search(r"^\* CAPABILITY (.*)$", out, re.M)
    assert caps and "IMAP4rev1" in caps.group(1) and "STARTTLS" not in caps.group(1), out + p.stderr.decode()
    assert "a OK" in out and "b OK" in out and "c OK" in out and "d OK" in out, out + p.stderr.decode()
    # Implicit TLS on the IMAPS port, certificate verified.
    ctx = ssl.create_default_context(cafile=server.cert)
    with imaplib.IMAP4_SSL("localhost", server.ports["imaps"], ssl_context=ctx, timeout=10) as c:
        assert c.login(USER, PASSWORD)[0] == "OK"


# mbsync 1.4 looks up the messages it appended by their X-TUID header when
# APPEND gives no APPENDUID, and refuses the BODY[HEADER.FIELDS (X-TUID)] it
# asked for there, whatever it holds ("received extraneous data in FETCH
# response"): the run that pushes ends with that error once the messages are
# stored; the next run finds them by the same header and completes.
MBSYNC_FIND_NEW = "IMAP error: received extraneous data in FETCH response"


@pytest.mark.parametrize("direction", ["pull", "push"])
def test_mbsync_copies_1000_messages_and_a_second_run_changes_nothing(server, tmpdir_path, direction):
    mbsync = need("mbsync")
    # The push fails on its first message: 50 show it without a long run.
    n = 1000 if direction == "pull" else 50
    near = os.path.join(tmpdir_path, "near")
    os.makedirs(near)
    folder = "INBOX" if direction == "pull" else "Pushed"
    want = sorted("<%s-%d@seed>" % (direction, i) for i in range(n))
    seeded = [message("%s-%d@seed" % (direction, i), "%s %d" % (direction, i)) for i in range(n)]
    if direction == "pull":
        server.seed_inbox(seeded)
    else:
        write_maildir(os.path.join(near, folder), seeded)
    rc = os.path.join(tmpdir_path, "mbsyncrc")
    with open(rc, "w") as f:
        f.write("FSync no\n\nIMAPStore far\nHost 127.0.0.1\nPort %d\nUser %s\nPass %s\nSSLType None\n"
                "AuthMechs LOGIN\nTimeout 30\n\nMaildirStore near\nPath %s/\nInbox %s/INBOX\nSubFolders Verbatim\n\n"
                "Channel both\nFar :far:\nNear :near:\nPatterns %s\nCreate Both\nSync All\nExpunge None\n"
                "SyncState *\n" % (server.port, USER, PASSWORD, near, near, folder))

    def run(pushing=False):
        p = subprocess.run([mbsync, "-c", rc, "both"], capture_output=True, text=True, timeout=120)
        if pushing and p.returncode != 0:
            # Only that refusal, and only once: the next run completes.
            assert MBSYNC_FIND_NEW in p.stderr and p.stderr.count("error") == 1, p.stdout + p.stderr
            return run()
        assert p.returncode == 0, p.stdout + p.stderr + server.output()[-3000:]

    def snapshot():
        near_files = sorted(os.path.relpath(os.path.join(d, f), near) for d, _, fs in os.walk(near) for f in fs
                            if os.path.basename(d) in ("cur", "new"))
        return near_files, server_messages(server, folder)

    run(pushing=direction == "push")
    first = snapshot()
    assert maildir_ids(os.path.join(near, folder)) == want
    assert sorted(row[2] for row in first[1]) == want
    run()
    assert snapshot() == first


def run_in_pty(argv, home, timeout=60):
    """Runs a full-screen program on a pseudo terminal; its exit code and screen output."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, close_fds=True, start_new_session=True,
                         env=dict(os.environ, TERM="xterm", HOME=home))
    os.close(slave)
    out, deadline = b"", time.time() + timeout
    try:
        while time.time() < deadline:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                if not chunk and p.poll() is not None:
                    break
                out += chunk
            elif p.poll() is not None:
                break
        else:
            os.killpg(p.pid, signal.SIGKILL)
            pytest.fail("%s did not finish: %r" % (argv[0], out[-2000:]))
        return p.wait(timeout=5), out.decode(errors="replace")
    finally:
        os.close(master)


def test_mutt_reads_and_flags_a_message(server, tmpdir_path):
    mutt = need("mutt")
    append(server, [message("m%d@seed" % i, "mutt %d" % i, body="body of message %d\r\n" % i) for i in range(1, 4)])
    piped = os.path.join(tmpdir_path, "piped.eml")
    rc = os.path.join(tmpdir_path, "muttrc")
    url = "imap://127.0.0.1:%d/" % server.port
    with open(rc, "w") as f:
        f.write('set imap_user="%s"\nset imap_pass="%s"\nset folder="%s"\nset spoolfile="%sINBOX"\n'
                "set ssl_starttls=no\nset ssl_force_tls=no\nset header_cache=\"\"\nset message_cachedir=\"\"\n"
                "set record=\"\"\nset move=no\nset mark_old=no\nset wait_key=no\nset quit=yes\n"
                "set sort=mailbox-order\nset pipe_decode=no\nset imap_check_subscribed=no\n"
                % (USER, PASSWORD, url, url))
    # Message 1 is shown (which marks it seen) and piped to a file; message 2
    # is flagged; the changes are written back; mutt quits.
    keys = ("<display-message><exit><pipe-message>cat > %s<enter><next-entry><flag-message>"
            "<sync-mailbox><quit>" % piped)
    code, screen = run_in_pty([mutt, "-n", "-F", rc, "-f", url + "INBOX", "-e", "push '%s'" % keys], home=tmpdir_path)
    assert code == 0, screen[-3000:]
    with open(piped, "rb") as f:
        got = email.message_from_binary_file(f)
    assert got["Message-ID"] == "<m1@seed>" and "body of message 1" in got.get_payload(), got.as_string()
    flags = {mid: set(fl) for _, fl, mid in server_messages(server, "INBOX")}
    assert flags == {"<m1@seed>": {"\\Seen"}, "<m2@seed>": {"\\Flagged"}, "<m3@seed>": set()}, flags


@pytest.mark.parametrize("path, want", [
    ("/", [r'^\* LIST \([^)]*\) "\." "?INBOX"?\r?$', r'^\* LIST \([^)]*\) "\." "?Projects\.2027"?\r?$']),
    ("/INBOX;UID=2", [r"^Message-ID: <c2@seed>\r?$", r"^second body\r?$"]),
    ("/INBOX;MAILINDEX=1", [r"^Message-ID: <c1@seed>\r?$"]),
    ("/INBOX?SUBJECT%20second", [r"^\* SEARCH 2\r?$"]),
])
def test_curl_lists_searches_and_fetches(server, path, want):
    curl = need("curl")
    append(server, [message("c1@seed", "first", "first body\r\n"), message("c2@seed", "second", "second body\r\n")])
    c = server.client()
    assert c.create("Projects.2027")[0] == "OK"
    c.logout()
    p = subprocess.run([curl, "-sS", "--max-time", "30", "-u", "%s:%s" % (USER, PASSWORD),
                        "imap://127.0.0.1:%d%s" % (server.port, path)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr + server.output()[-3000:]
    for pattern in want:
        assert re.search(pattern, p.stdout, re.M), (pattern, p.stdout)
