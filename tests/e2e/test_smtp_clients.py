# The SMTP service of the real server driven by real clients: openssl
# s_client (STARTTLS and implicit TLS) and smtp-source for load.
import base64
import os
import re
import smtplib
import sqlite3
import subprocess

import pytest

from conftest import RealServer, add_test_certificate, add_test_user, free_port, need, set_server_settings

USER, PASSWORD = "alice@example.org", "alice-pw"


def queue_rows(srv):
    """(message id, sender, recipient, body file) of every item of the SQLite queue store."""
    db = sqlite3.connect(os.path.join(srv.dirs["queue"], "meta", "smtp_queue.sqlite3"), timeout=30)
    try:
        return db.execute("SELECT message_id, sender_email, rcpt_email, file_name FROM queue").fetchall()
    finally:
        db.close()


@pytest.fixture
def server(tmpdir_path):
    """The real server with a certificate, AUTH only under TLS, and one user.
    Local delivery goes over LMTP to a port where nothing listens, so queued
    items stay in the queue (every attempt fails temporarily) and can be
    counted there."""
    srv = RealServer(tmpdir_path)
    srv.cert = add_test_certificate(srv, tmpdir_path)
    add_test_user(srv, USER, PASSWORD)
    set_server_settings(srv, {"LMTPDelivery": True, "LMTPHost": "127.0.0.1", "LMTPPort": free_port(),
                              "AuthNeedTLS": True})
    srv.start(wait_for=srv.ports["smtp"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def s_client(srv, args, script):
    """openssl s_client with the certificate verified for localhost; its output."""
    p = subprocess.run([need("openssl"), "s_client", "-CAfile", srv.cert, "-verify_return_error",
                        "-verify_hostname", "localhost", "-quiet", "-crlf"] + args,
                       input=script.encode(), capture_output=True, timeout=60)
    return p.stdout.decode(errors="replace") + p.stderr.decode(errors="replace")


def ehlo_keywords(out):
    """The keywords of the last EHLO reply in out."""
    blocks = re.findall(r"((?:^250-.*\n)*^250 .*\n)", out.replace("\r", ""), re.M)
    ehlo = [b for b in blocks if "\n250" in "\n" + b and ("SIZE" in b or "PIPELINING" in b)]
    assert ehlo, out
    return {line[4:].split(" ")[0].upper() for line in ehlo[-1].splitlines()}


def test_tls_clients_see_auth_and_a_message_is_queued(server):
    port = server.ports["smtp"]
    # Plain text: STARTTLS is offered, AUTH only under TLS.
    with smtplib.SMTP("127.0.0.1", port, timeout=10) as c:
        c.ehlo("client.test")
        assert "starttls" in c.esmtp_features and "auth" not in c.esmtp_features, c.esmtp_features

    plain = base64.b64encode(b"\0" + USER.encode() + b"\0" + PASSWORD.encode()).decode()
    script = ("EHLO client.test\nAUTH PLAIN %s\nMAIL FROM:<%s>\nRCPT TO:<%s>\nDATA\n"
              "Subject: over tls\n\nsent by s_client\n.\nQUIT\n" % (plain, USER, USER))
    cases = [
        ("starttls", ["-starttls", "smtp", "-connect", "127.0.0.1:%d" % port]),
        ("implicit tls", ["-connect", "127.0.0.1:%d" % server.ports["smtps"]]),
    ]
    ids = []
    for name, args in cases:
        out = s_client(server, args, script)
        keywords = ehlo_keywords(out)
        assert "AUTH" in keywords and "STARTTLS" not in keywords, (name, out)
        assert re.search(r"^235 ", out, re.M), (name, out)
        m = re.search(r"^250 Mail queued with id: (\S+)", out, re.M)
        assert m, (name, out, server.output()[-3000:])
        assert re.search(r"^221 ", out, re.M), (name, out)
        ids.append(m.group(1))
    rows = queue_rows(server)
    for mid in ids:
        assert [r[:3] for r in rows if r[0] == mid] == [(mid, USER, USER)], (mid, rows)


def test_smtp_source_load_queues_every_message_once(server):
    smtp_source = need("/usr/sbin/smtp-source")
    n = 300
    p = subprocess.run([smtp_source, "-s", "10", "-l", "2048", "-m", str(n), "-M", "client.test",
                        "-f", "sender@example.net", "-t", USER, "127.0.0.1:%d" % server.ports["smtp"]],
                       capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stdout + p.stderr + server.output()[-3000:]
    rows = queue_rows(server)
    assert len(rows) == n, (len(rows), server.output()[-3000:])
    assert len({r[0] for r in rows}) == n  # no message queued twice
    assert {(r[1], r[2]) for r in rows} == {("sender@example.net", USER)}
    assert len({r[3] for r in rows}) == n  # one body file per item
