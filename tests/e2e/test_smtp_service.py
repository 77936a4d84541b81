# The SMTP service of the real server, driven by Python's smtplib.
import smtplib
import socket

from conftest import RealServer


def test_smtp_listener_greets_and_takes_an_envelope(tmpdir_path):
    srv = RealServer(tmpdir_path)
    srv.start(wait_for=srv.ports["smtp"])
    try:
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
            code, msg = c.ehlo("client.test")
            assert code == 250, msg
            features = set(c.esmtp_features)
            assert {"8bitmime", "size", "pipelining", "smtputf8"} <= features, features
            assert "starttls" not in features  # no certificate configured
            assert c.mail("alice@example.net") == (250, b"OK")
            code, _ = c.rcpt("bob@example.org")
            assert code in (250, 550), code
            assert c.noop()[0] == 250
        # The mail services listen on loopback only.
        s = socket.socket()
        s.settimeout(1)
        assert s.connect_ex(("127.0.0.2", srv.ports["smtp"])) != 0
        s.close()
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
    assert "[System] Queue stopped" in srv.output()


def _talk(port, text):
    """Sends text after the greeting; the reply lines until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rb")
        assert f.readline().startswith(b"220 ")
        s.sendall(text)
        return [l.rstrip(b"\r\n").decode() for l in f]


def test_smtp_postmaster_and_end_of_data(tmpdir_path):
    srv = RealServer(tmpdir_path)
    srv.start(wait_for=srv.ports["smtp"])
    try:
        # The postmaster is taken for every local domain, mapped or not, and
        # with or without its domain.
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
            c.ehlo("client.test")
            assert c.mail("alice@example.net") == (250, b"OK")
            assert c.rcpt("postmaster")[0] == 250
            assert c.rcpt("PostMaster@example.org")[0] == 250
            code, msg = c.data(b"Subject: hi\r\n\r\nhello\r\n")
            assert code == 250 and msg.startswith(b"Mail queued with id: "), (code, msg)
        # A bare LF before the dot does not end the data: the text behind it is
        # message text, not a second transaction.
        env = b"EHLO client.test\r\nMAIL FROM:<alice@example.net>\r\nRCPT TO:<postmaster@example.org>\r\nDATA\r\n"
        lines = _talk(srv.ports["smtp"], env + b"Subject: x\r\n\r\nbefore\n.\nMAIL FROM:<evil@example.net>\r\n"
                      b"RCPT TO:<postmaster@example.org>\r\nDATA\r\nsmuggled\r\n.\r\nQUIT\r\n")
        queued = [l for l in lines if l.startswith("250 Mail queued with id: ")]
        assert len(queued) == 1, lines
        assert lines[-1] == "221 Goodbye", lines
    finally:
        code = srv.stop()
    assert code == 0, srv.output()


def test_imap_listener_logs_a_user_in(tmpdir_path):
    import imaplib
    srv = RealServer(tmpdir_path)
    srv.start(wait_for=srv.ports["imap"])
    try:
        c = imaplib.IMAP4("127.0.0.1", srv.ports["imap"], timeout=10)
        typ, caps = c.capability()
        assert typ == "OK" and b"IMAP4rev1" in caps[0], caps
        try:
            c.login("nobody@example.org", "wrong password")
            assert False, "login of an unknown user succeeded"
        except imaplib.IMAP4.error as e:
            assert "Authentication failed" in str(e), e
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
