"""What the DAV and console listeners of orvo_server give a client, over raw sockets from distinct loopback
addresses: answers before the body is read, 100-continue, the form field limits, the anti-forgery token
checked before a form is read, each address's share of the connections and of the request bodies being
read at once; and the SMTP listener's share for a client that reconnects for every message."""
import base64
import itertools
import os
import re
import smtplib
import socket
import threading
import time

import pytest

from conftest import RealServer, add_test_users, free_port, read_head, set_server_settings, wait_port

USER, PASSWORD = "alice@example.org", "pw-Alice-1"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file
SHARE = 512 // 4  # the connections one address may hold of a listener's 512
BODIES = 8  # the request bodies one address may have coming at once
FIELD = 1024 * 1024  # the most bytes of one form field
SMTP_SHARE = 100 // 4  # the connections one address may hold of the SMTP listener's 100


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


def admin_session(srv, source):
    """The administrator's cookie and the anti-forgery token of its pages."""
    cookie = admin_cookie(srv, source)
    with connect(srv.console, source) as sock:
        sock.sendall(("GET /ctl HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: %s\r\n\r\n"
                      % cookie).encode())
        page = until_closed(sock)
    meta = next((m for m in re.findall(r"<meta[^>]*>", page) if 'name="csrf-token"' in m), "")
    m = re.search(r'content="([0-9A-Fa-f]+)"', meta)
    assert m, page[:500]
    return cookie, m.group(1)


def console_answer(srv, source, body, cookie, timeout=20):
    with connect(srv.console, source, timeout=timeout) as sock:
        sock.sendall(console_post("/ctl", body, cookie))
        return until_closed(sock)


@pytest.mark.parametrize("path,fields,logged_in,want", [
    ("/login", 1001, False, "413"),     # small enough for the login's body limit, too many fields
    ("/login", 3, False, "303"),
    ("/ctl", 200_000, True, "413"),    # a logged-in form
    ("/ctl", 1001, True, "413"),
])
def test_console_forms_stop_at_the_field_limit(srv, path, fields, logged_in, want):
    cookie, token = admin_session(srv, "127.0.0.14") if logged_in else (None, None)
    if fields > 3:
        body = b"&".join([b"csrf_token=" + token.encode()] + [b"a"] * (fields - 1) if token else [b"a"] * fields)
    else:
        body = ("username=admin&password=%s&rurl=/" % ADMIN_PASSWORD).encode()
    with connect(srv.console, "127.0.0.14", timeout=20) as sock:
        sock.sendall(console_post(path, body, cookie))
        answer = until_closed(sock)
    assert answer.startswith("HTTP/1.1 " + want), answer[:300]
    if want == "413":
        assert "Too many form fields" in answer, answer[:300]


def test_console_refuses_a_field_past_its_limit(srv):
    """A logged-in form with one field of a mebibyte is served; a byte more, or a value that
    decodes past it, refuses the form in our words; the session goes on."""
    cookie, token = admin_session(srv, "127.0.0.15")
    tail = ("&csrf_token=%s&action=main" % token).encode()
    served = console_answer(srv, "127.0.0.15", b"note=" + b"x" * FIELD + tail, cookie)
    assert served.startswith("HTTP/1.1 200"), served[:300]
    for body in (b"note=" + b"x" * (FIELD + 1) + tail, b"note=" + b"%41" * (FIELD + 1) + tail,
                 b"note=" + b"x" * 9_500_000 + tail):
        answer = console_answer(srv, "127.0.0.15", body, cookie)
        assert answer.startswith("HTTP/1.1 413"), answer[:300]
        assert "Поле формы длиннее 1 МиБ" in answer.encode("latin-1").decode("utf-8"), answer[:300]
    assert console_answer(srv, "127.0.0.15", tail[1:], cookie).startswith("HTTP/1.1 200")


@pytest.mark.parametrize("case,token", [
    ("no token", None),
    ("another token", "0" * 64),
    ("the token of another login", "other"),
])
def test_console_checks_the_token_before_it_reads_the_form(srv, case, token):
    """A logged-in post without this login's token is refused as a forgery before its form is read:
    neither its 9.5 MB field nor its 200,000 fields are looked at."""
    cookie, _ = admin_session(srv, "127.0.0.16")
    if token == "other":
        token = admin_session(srv, "127.0.0.16")[1]
    lead = ("csrf_token=%s&" % token).encode() if token else b""
    for rest in (b"note=" + b"x" * 9_500_000 + b"&action=main", b"&".join([b"a"] * 200_000)):
        answer = console_answer(srv, "127.0.0.16", lead + rest, cookie)
        assert answer.startswith("HTTP/1.1 400"), (case, answer[:300])
        assert "Too many form fields" not in answer and "1 МиБ".encode() not in answer.encode("latin-1"), case


def hold(port, source, count, data, held):
    """Opens count connections from source that each send data and wait, into held."""
    for _ in range(count):
        sock = connect(port, source)
        sock.sendall(data)
        held.append(sock)
    time.sleep(0.5)  # every one of them accepted and read


@pytest.mark.parametrize("listener", ["dav", "console"])
def test_one_address_holds_only_its_share(srv, listener):
    port = getattr(srv, listener)
    hog = "127.0.0.%d" % (20 if listener == "dav" else 21)
    held = []
    try:
        # Connections that send half a head and wait, as a slow client would.
        hold(port, hog, SHARE, b"GET / HTTP/1.1\r\n", held)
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


def trickling_head(listener, length):
    """The head of a request with a body of length bytes that its client means to send slowly: a DAV
    PUT let in by its login, or a console login form."""
    if listener == "dav":
        return dav_put_head(length, basic(USER, PASSWORD))
    return console_post("/login", b"", send_body=False, declared=length)


@pytest.mark.parametrize("listener", ["dav", "console"])
def test_one_address_reads_only_a_few_bodies_at_once(srv, listener):
    """Requests whose body is still coming hold at most BODIES of their address's connections: one more
    is answered 429 and closed before its body is read, a request that came whole is served, a client
    of another address is served, and a body that ends gives its place to a new one."""
    port = getattr(srv, listener)
    trickler = "127.0.0.%d" % (30 if listener == "dav" else 31)
    held = []
    try:
        hold(port, trickler, BODIES, trickling_head(listener, 1000) + b"u", held)  # each reading its body
        with connect(port, trickler) as extra:
            extra.sendall(trickling_head(listener, 1000) + b"u")
            answer = until_closed(extra)
        assert answer.startswith("HTTP/1.1 429"), answer[:300]

        whole = b"username=admin&password=wrong"
        with connect(port, trickler) as sock:
            sock.sendall(console_post("/login", whole) if listener == "console"
                         else dav_put_head(len(whole), basic(USER, PASSWORD)) + whole)
            assert not read_head(sock).startswith("HTTP/1.1 429"), listener
        with connect(port, "127.0.0.32") as other:
            other.sendall(trickling_head(listener, 1000) + b"u" * 1000)
            assert re.match(r"HTTP/1\.1 [2-5]\d\d ", read_head(other)), listener

        # One trickled body comes in whole: its answer frees the place for another.
        held[0].sendall(b"u" * 999)
        assert re.match(r"HTTP/1\.1 [2-5]\d\d ", read_head(held[0])), listener
        held.pop(0).close()
        time.sleep(0.2)
        sock = connect(port, trickler)
        held.append(sock)
        sock.sendall(trickling_head(listener, 1000) + b"u")
        sock.settimeout(1)
        with pytest.raises(socket.timeout):
            sock.recv(4096)  # still reading its body, not refused
    finally:
        for sock in held:
            sock.close()


def test_smtp_clients_that_reconnect_for_each_message_stay_within_their_share(srv):
    """Fewer sessions than the share from one address, each message on a connection of its own
    (a load generator's way): a session that has said goodbye no longer counts once its socket is
    closed, so no reconnection is turned away, and every message arrives."""
    sessions, messages, source = 20, 5000, "127.0.0.1"
    assert sessions < SMTP_SHARE
    numbers, failed = itertools.count(), []

    def client():
        while (n := next(numbers)) < messages and len(failed) < 10:
            try:
                with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=30, source_address=(source, 0)) as c:
                    c.sendmail("load@example.net", [USER], b"Subject: load %d\r\n\r\nbody\r\n" % n)
            except (smtplib.SMTPException, OSError) as e:
                failed.append((n, repr(e)))

    started = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - started
    assert not failed, (failed, srv.output()[-2000:])
    assert "too many connections from %s" % source not in srv.output()

    def delivered():
        n = 0
        for d, _, files in os.walk(srv.dirs["mail"]):
            if os.path.basename(d) in ("new", "cur"):
                for name in files:
                    with open(os.path.join(d, name), "rb") as f:
                        n += b"Subject: load " in f.read()
        return n

    deadline = time.monotonic() + 120
    while delivered() < messages and time.monotonic() < deadline:
        time.sleep(0.5)
    assert delivered() == messages, (took, srv.output()[-2000:])
