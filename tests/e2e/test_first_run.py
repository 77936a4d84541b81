# A newcomer's first start: orvo_seed makes a data directory, the real
# orvo_server runs on it, and a mail sent with swaks lands in the user's maildir.
import imaplib
import os
import re
import subprocess
import time
import uuid

from conftest import BIN_DIR, free_port, server_bin, wait_port


def seed_bin():
    return os.path.join(BIN_DIR, "orvo_server", "seed", "orvo_seed")


def run_seed(data_dir, ports, *extra):
    args = [seed_bin(), "--data-dir", data_dir]
    for name, port in ports.items():
        args += ["--%s-port" % name, str(port)]
    return subprocess.run(args + list(extra), capture_output=True, text=True, timeout=60)


def find_message(root, token):
    """The message file holding token in a maildir "new" or "cur" directory under root."""
    for d, _, files in os.walk(root):
        if os.path.basename(d) not in ("new", "cur"):
            continue
        for f in files:
            path = os.path.join(d, f)
            try:
                with open(path, "rb") as fh:
                    if token.encode() in fh.read():
                        return path
            except OSError:
                pass
    return None


def test_seeded_server_delivers_a_swaks_mail(tmpdir_path):
    data = os.path.join(tmpdir_path, "orvo-data")
    ports = {k: free_port() for k in ("smtp", "smtps", "imap", "imaps", "http", "https", "ctl")}
    r = run_seed(data, ports)
    assert r.returncode == 0, r.stderr
    m = re.search(r"^\s*password\s+(\S+)\s+\(generated", r.stdout, re.M)
    assert m, r.stdout
    password = m.group(1)
    assert "swaks --server 127.0.0.1:%d --to alice@example.test" % ports["smtp"] in r.stdout, r.stdout

    # A second start re-seeds nothing: no new password, the same ports.
    again = run_seed(data, {k: free_port() for k in ports}, "--password", "other")
    assert again.returncode == 0, again.stderr
    assert "nothing changed" in again.stdout and password not in again.stdout, again.stdout
    assert "127.0.0.1:%d" % ports["smtp"] in again.stdout, again.stdout

    log = open(os.path.join(tmpdir_path, "server.log"), "w+")
    env = dict(os.environ, ORVO_INI=os.path.join(data, "orvo.conf"), ORVO_JOURNAL="stderr")
    proc = subprocess.Popen([server_bin()], env=env, stdout=subprocess.DEVNULL, stderr=log)

    def output():
        log.flush()
        with open(log.name) as f:
            return f.read()

    try:
        assert wait_port(ports["smtp"], timeout=30), output()
        token = "first-run-%s" % uuid.uuid4().hex
        s = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % ports["smtp"], "--to", "alice@example.test",
                            "--from", "someone@example.net", "--header", "Subject: " + token,
                            "--body", "hello from " + token],
                           capture_output=True, text=True, timeout=60)
        assert s.returncode == 0, s.stdout + s.stderr + output()

        # The queue pass runs on the server's tick; the first one 10 s after start.
        inbox = os.path.join(data, "mail", "example.test", "alice", ".maildir")
        deadline = time.time() + 60
        found = None
        while time.time() < deadline and not found:
            found = find_message(inbox, token)
            if not found:
                time.sleep(0.5)
        assert found, "mail not delivered to %s\n%s" % (inbox, output())
        with open(found, "rb") as fh:
            assert b"hello from " + token.encode() in fh.read()

        # The seeded password is the user's login; the one of the second run is not.
        c = imaplib.IMAP4("127.0.0.1", ports["imap"], timeout=10)
        try:
            typ, _ = c.login("alice@example.test", password)
            assert typ == "OK"
        finally:
            c.logout()
        c = imaplib.IMAP4("127.0.0.1", ports["imap"], timeout=10)
        try:
            c.login("alice@example.test", "other")
            assert False, "login with the second run's password succeeded"
        except imaplib.IMAP4.error:
            pass
        finally:
            c.shutdown()
    finally:
        proc.send_signal(15)
        code = proc.wait(timeout=60)
        log.close()
    assert code == 0, output()
