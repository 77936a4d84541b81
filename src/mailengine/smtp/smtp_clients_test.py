"""Real SMTP clients (Python smtplib, swaks) against the engine on loopback."""
import os
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile

import pytest

SERVE = os.environ.get("SMTP_SERVE_BIN", "")
QUEUE_DIR = []  # the test server's queue store directory


@pytest.fixture(scope="module")
def server():
    if not SERVE or not os.path.exists(SERVE):
        pytest.fail("SMTP_SERVE_BIN does not name the test server binary")
    d = tempfile.mkdtemp()
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
    p = subprocess.Popen([SERVE, cert, key], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    assert line.startswith("PORT "), line
    queue = p.stdout.readline()
    assert queue.startswith("QUEUE "), queue
    QUEUE_DIR.append(queue.split()[1])
    yield int(line.split()[1])
    p.stdin.close()
    p.wait(timeout=30)
    shutil.rmtree(d)
    shutil.rmtree(QUEUE_DIR.pop(), ignore_errors=True)


def test_smtplib_envelope_over_starttls(server):
    with smtplib.SMTP("127.0.0.1", server, timeout=30) as c:
        code, _ = c.ehlo("client.test")
        assert code == 250
        assert c.has_extn("starttls") and c.has_extn("pipelining") and c.has_extn("smtputf8")
        assert not c.has_extn("auth")  # AuthNeedTLS is on
        assert c.esmtp_features["size"] == "31457280"
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        code, _ = c.starttls(context=ctx)
        assert code == 220
        c.ehlo("client.test")
        assert c.has_extn("auth") and not c.has_extn("starttls")
        assert c.mail("sender@remote.test") == (250, b"OK")
        assert c.rcpt("alice@local.test") == (250, b"OK")
        assert c.rcpt("x@elsewhere.test") == (554, b"Not open relay")
        assert c.rcpt("nobody@local.test") == (550, b"Unknown mailbox")
        assert c.rset() == (250, b"OK")
        assert c.rcpt("alice@local.test") == (503, b"You need MAIL FROM first.")
        assert c.noop() == (250, b"OK")
        assert c.quit() == (221, b"Goodbye")


@pytest.mark.parametrize("mech", ["PLAIN", "LOGIN"])
def test_smtplib_login(server, mech):
    with smtplib.SMTP("127.0.0.1", server, timeout=30) as c:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        c.starttls(context=ctx)
        c.ehlo("client.test")
        assert set(c.esmtp_features["auth"].split()) == {"PLAIN", "LOGIN"}
        c.esmtp_features["auth"] = mech  # login() picks the one offered
        # The server asks for the LOGIN user name even after an initial
        # response, so smtplib must not send one.
        assert c.login("alice@local.test", "alice-pw", initial_response_ok=(mech == "PLAIN")) == (
            235, b"Authentication successful")
        assert c.mail("alice@local.test") == (250, b"OK")
        assert c.rcpt("x@elsewhere.test") == (250, b"OK")  # authenticated: may relay
        assert c.quit() == (221, b"Goodbye")


def test_smtplib_login_wrong_password(server):
    c = smtplib.SMTP("127.0.0.1", server, timeout=30)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    c.starttls(context=ctx)
    c.ehlo("client.test")
    c.esmtp_features["auth"] = "PLAIN"  # one try: the failure ends the session
    with pytest.raises(smtplib.SMTPAuthenticationError) as e:
        c.login("alice@local.test", "wrong")
    assert e.value.smtp_code == 535
    with pytest.raises(smtplib.SMTPServerDisconnected):
        c.noop()


def test_smtplib_sendmail_is_queued(server):
    body = b"Subject: sendmail run\r\n\r\n.leading dot\r\nline two\r\n"
    with smtplib.SMTP("127.0.0.1", server, timeout=30) as c:
        c.ehlo("client.test")
        assert c.sendmail("Zed@Remote.Test", ["alice@local.test"], body) == {}
        assert c.noop() == (250, b"OK")  # the session goes on after the 250
    spool = os.path.join(QUEUE_DIR[0], "spool")
    stored = [open(os.path.join(spool, n), "rb").read() for n in os.listdir(spool)]
    mine = [m for m in stored if b"Subject: sendmail run" in m]
    assert len(mine) == 1, stored
    assert mine[0].endswith(b"\r\n\r\n.leading dot\r\nline two\r\n")  # dot-unstuffed


def test_swaks_starttls_and_envelope(server):
    if not shutil.which("swaks"):
        pytest.fail("swaks is not installed")
    # --quit-after RCPT: the envelope only; DATA is not served here.
    r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(server), "--tls", "--ehlo", "client.test",
                        "--from", "sender@remote.test", "--to", "alice@local.test", "--quit-after", "RCPT",
                        "--timeout", "30"], capture_output=True, text=True, timeout=60)
    out = r.stdout
    assert r.returncode == 0, out + r.stderr
    assert "<-  220 Ready to start TLS" in out
    assert "TLS started" in out
    assert "<~  250 OK" in out  # MAIL and RCPT under TLS
    assert "<~  221 Goodbye" in out


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q"]))
