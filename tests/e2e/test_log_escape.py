"""Values from the network in the server's log lines: a user name, an SMTP
command argument, a DAV path or Basic user, a console user name that carries
CR, LF or other control bytes is written escaped inside its own line, and no
client can add a line of its choosing to the log (orvo_server's stderr
journal, one line per record)."""
import base64
import re
import socket
import urllib.parse

import pytest

from conftest import RealServer, add_test_users, free_port, set_server_settings, wait_port

USER, PASSWORD = "log@example.org", "pw-Log-1"
FORGED = "<3>[System error] forged"


@pytest.fixture
def srv(tmpdir_path):
    s = RealServer(tmpdir_path)
    s.dav = free_port()
    set_server_settings(s, {"DAVPortHTTP": s.dav, "DAVPortHTTPS": free_port()})
    add_test_users(s, [USER], PASSWORD)
    s.start(wait_for=s.ports["imap"])
    for port in (s.ports["smtp"], s.dav):
        assert wait_port(port, timeout=30), s.output()
    yield s
    assert s.stop() == 0, s.output()[-4000:]


def imap_login(srv, user):
    """LOGIN with user as a literal; the server refuses it."""
    with socket.create_connection(("127.0.0.1", srv.ports["imap"]), timeout=30) as s:
        f = s.makefile("rb")
        assert f.readline().startswith(b"* OK")
        s.sendall(b"a1 LOGIN {%d}\r\n" % len(user))
        assert f.readline().startswith(b"+")
        s.sendall(user + b' "' + PASSWORD.encode() + b'"\r\n')
        assert f.readline().startswith(b"a1 NO")


def smtp_lines(srv, lines):
    """Sends each line (bytes, CRLF added) after the greeting, reading one
    reply line per command."""
    with socket.create_connection(("127.0.0.1", srv.ports["smtp"]), timeout=30) as s:
        f = s.makefile("rb")
        assert f.readline().startswith(b"220")
        for line in lines:
            s.sendall(line + b"\r\n")
            while True:
                r = f.readline()
                assert r, "connection closed after %r" % line
                if r[3:4] != b"-":
                    break


def http_raw(port, request):
    """The status line of one raw HTTP/1.1 request."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        f = s.makefile("rb")
        status = f.readline()
        assert status.startswith(b"HTTP/1.1 "), status
        return status


def basic(user, password):
    return b"Authorization: Basic " + base64.b64encode(user + b":" + password)


def test_network_values_are_escaped_in_the_log(srv):
    """Each service gets values with CR LF and other control bytes (IMAP and
    SMTP user names, an EHLO name, DAV paths and a Basic user, a console user
    name); the log has no line of the client's, every line is a record of the
    server's, and the IMAP login's user name shows escaped."""
    # IMAP LOGIN with a user-name literal.
    imap_login(srv, b"x\r\n" + FORGED.encode() + b" imap\r\n")
    # SMTP: control bytes in the EHLO name, CR LF in the user name of AUTH
    # PLAIN.
    plain = base64.b64encode(b"\0s\r\n" + FORGED.encode() + b" smtp\x1b[31m\0pw")
    smtp_lines(srv, [b"EHLO h\r" + FORGED.encode() + b" helo\x07", b"AUTH PLAIN " + plain])
    # DAV: CR LF encoded in the path (as the user and with a wrong password),
    # raw CR LF in the Basic user name.
    for user, password in ((USER.encode(), PASSWORD.encode()), (USER.encode(), b"wrong"),
                           (b"y\r\n" + FORGED.encode() + b" davuser", b"pw")):
        for top in ("caldav", "carddav"):
            path = "/%s/%s/x%%0d%%0a%s/" % (top, USER, urllib.parse.quote(FORGED + " davpath"))
            http_raw(srv.dav, b"PROPFIND " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nDepth: 0\r\n"
                     + basic(user, password) + b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    # Console login form.
    form = urllib.parse.urlencode({"username": "z\r\n%s console" % FORGED, "password": "pw"}).encode()
    console = int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))
    http_raw(console, b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(form) + form)

    out = srv.output()
    assert not [line for line in out.splitlines() if line.startswith(FORGED)], out[-6000:]
    # Every line of the log is a record of its own: it starts with its priority.
    stray = [line for line in out.splitlines() if not (line.startswith("<") and line[1:2].isdigit())]
    assert not stray, stray[:10]
    # The IMAP login logs the user name it tried, escaped.
    assert "Username: x\\r\\n%s imap" % FORGED in out, out[-6000:]
