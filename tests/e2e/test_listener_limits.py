"""What the DAV and console listeners of orvo_server give a client before it has logged in, over raw
sockets from distinct loopback addresses: answers before the body is read, 100-continue, the form field
limit and each address's share of the connections."""
import base64
import re
import socket
import time

import pytest

from conftest import RealServer, add_test_users, free_port, read_head, set_server_settings, wait_port

USER, PASSWORD = "alice@example.org", "pw-Alice-1"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file
SHARE = 512 // 4  # the connections one address may hold of a listener's 512


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    s = RealServer(str(tmp_path_factory.mktemp("limits")))
    s.dav = free_port()
    set_server_settings(s, {"DAVPortHTTP": s.dav, "DAVPortHTTPS": free_port()})
    add_test_users(s, [USER], PASSWORD)
    with open(s.ini) as f:
        s.console = int(re.search(r"^httpPort = (\d+)$", f.read(), re.M).group(1))
    s.start(wait_for=s.dav)
    assert wait_port(s.console, timeout=30), s.output()
    yield s
    assert s.stop() == 0, s.output()


def connect(port, source, timeout=5):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    return sock


def until_closed(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data.decode("latin-1")
        data += chunk


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def dav_put_head(length, auth=None, expect=False):
    lines = ["PUT /caldav/%s/calendar/e1.ics HTTP/1.1" % USER, "Host: 127.0.0.1", "Content-Type: text/calendar",
             "Content-Length: %d" % length]
    if auth:
        lines.append("Authorization: " + auth)
    if expect:
        lines.append("Expect: 100-continue")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


# Each case sends only the head of a 9 MiB body: the server answers it without waiting for the body.
@pytest.mark.parametrize("case,auth,expect", [
    ("no credentials", None, False),
    ("refused password", basic(USER, "wrong"), False),
    ("no credentials, expecting 100-continue", None, True),
])
def test_dav_refuses_a_login_before_the_body(srv, case, auth, expect):
    with connect(srv.dav, "127.0.0.11") as sock:
        sock.sendall(dav_put_head(9 * 1024 * 1024, auth, expect))
        head = read_head(sock)
    assert head.startswith("HTTP/1.1 401"), (case, head)
    assert "WWW-Authenticate: Basic" in head, (case, head)
    assert "100 Continue" not in head, (case, head)


def test_dav_sends_100_continue_to_a_user_it_let_in(srv):
    body = b"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"
    with connect(srv.dav, "127.0.0.12") as sock:
        sock.sendall(dav_put_head(len(body), basic(USER, PASSWORD), expect=True))
        assert read_head(sock).startswith("HTTP/1.1 100 Continue")
        sock.sendall(body)
        final = read_head(sock)
    assert re.match(r"HTTP/1\.1 [2-5]\d\d ", final) and not final.startswith("HTTP/1.1 401"), final


def console_post(path, body, cookie=None, send_body=True, declared=None):
    lines = ["POST %s HTTP/1.1" % path, "Host: 127.0.0.1", "Connection: close",
             "Content-Type: application/x-www-form-urlencoded",
             "Content-Length: %d" % (declared if declared is not None else len(body))]
    if cookie:
        lines.append("Cookie: " + cookie)
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + (body if send_body else b"")


def admin_cookie(srv, source):
    with connect(srv.console, source) as sock:
        sock.sendall(console_post("/login", ("username=admin&password=%s" % ADMIN_PASSWORD).encode()))
        head = read_head(sock)
    assert head.startswith("HTTP/1.1 303"), head
    m = re.search(r"^Set-Cookie: ([^;\r\n]+)", head, re.M | re.I)
    assert m, head
    return m.group(1)


def test_console_login_body_is_bounded_before_it_is_read(srv):
    # The head of a 9.5 MB form: refused at once, while the client has sent nothing more.
    with connect(srv.console, "127.0.0.13") as sock:
        sock.sendall(console_post("/login", b"", send_body=False, declared=9_500_000))
        head = read_head(sock)
    assert head.startswith("HTTP/1.1 413"), head


@pytest.mark.parametrize("path,fields,logged_in,want", [
    ("/login", 1001, False, "413"),     # small enough for the login's body limit, too many fields
    ("/login", 3, False, "303"),
    ("/ctl", 200_000, True, "413"),    # a logged-in form
    ("/ctl", 1001, True, "413"),
])
def test_console_forms_stop_at_the_field_limit(srv, path, fields, logged_in, want):
    cookie = admin_cookie(srv, "127.0.0.14") if logged_in else None
    if fields > 3:
        body = b"&".join([b"a"] * fields)
    else:
        body = ("username=admin&password=%s&rurl=/" % ADMIN_PASSWORD).encode()
    with connect(srv.console, "127.0.0.14", timeout=20) as sock:
        sock.sendall(console_post(path, body, cookie))
        answer = until_closed(sock)
    assert answer.startswith("HTTP/1.1 " + want), answer[:300]
    if want == "413":
        assert "Too many form fields" in answer, answer[:300]


@pytest.mark.parametrize("listener", ["dav", "console"])
def test_one_address_holds_only_its_share(srv, listener):
    port = getattr(srv, listener)
    hog = "127.0.0.%d" % (20 if listener == "dav" else 21)
    held = []
    try:
        # Connections that send half a head and wait, as a slow client would.
        for _ in range(SHARE):
            sock = connect(port, hog)
            sock.sendall(b"GET / HTTP/1.1\r\n")
            held.append(sock)
        time.sleep(0.5)  # every one of them accepted
        with connect(port, hog) as extra:
            extra.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                refused = extra.recv(4096)
            except ConnectionResetError:
                refused = b""
        assert refused == b"", refused[:200]
        with connect(port, "127.0.0.22") as other:
            other.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert read_head(other).startswith("HTTP/1.1 "), listener
    finally:
        for sock in held:
            sock.close()
