"""The web console in a real browser: the first-run road from an empty data directory
(headless Chromium, browser/console_first_run.mjs), and its static files and paths over plain HTTP; the test
ports handed out are none the browser refuses."""
import fcntl
import http.client
import socket
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

import conftest
from conftest import BIN_DIR, BROWSER_RESTRICTED_PORTS, console_server, free_port, need, read_head, server_bin, \
    skip_or_fail, wait_port, write_ini

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
# A whole browser scenario, page loads and all: on a machine of two cores running four end-to-end tests
# at once a long one takes over two minutes.
SCENARIO_TIMEOUT = 600
CHROMIUM = "/usr/bin/chromium"
PASSWORD = "secret"  # adminPassword of write_ini
SQLITE = "sqliteSettingsDB"


class FirstRunServer:
    """orvo_server on an INI file and a data directory not made yet: first-run mode."""

    def __init__(self, root):
        self.root = root
        self.data = os.path.join(root, "data")
        self.ini = os.path.join(root, "orvo.conf")
        self.http = write_ini(self.ini, self.data)
        self.log = os.path.join(root, "server.log")
        self.errf = open(self.log, "w+")
        env = dict(os.environ, ORVO_INI=self.ini, ORVO_JOURNAL="stderr")
        self.proc = subprocess.Popen([server_bin()], env=env, stderr=self.errf, stdout=subprocess.DEVNULL)
        assert wait_port(self.http, timeout=30), self.output()

    def output(self):
        self.errf.flush()
        with open(self.log) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=60)
        self.errf.close()
        return code


def browser_peers():
    """node with playwright-core installed from the lock file, and Chromium; skip_or_fail without them."""
    need(CHROMIUM)
    node = need("node")
    # The browser test files run at once: one installs, the others wait for
    # it (npm ci starts by removing node_modules).
    with open(os.path.join(BROWSER_DIR, ".npm-ci.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(os.path.join(BROWSER_DIR, "node_modules", ".orvo-installed")):
            npm = need("npm")
            r = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=BROWSER_DIR, capture_output=True,
                               text=True, timeout=240)
            if r.returncode != 0:
                skip_or_fail("npm ci in %s failed:\n%s%s" % (BROWSER_DIR, r.stdout, r.stderr))
            open(os.path.join(BROWSER_DIR, "node_modules", ".orvo-installed"), "w").close()
    return node


def run_browser_scenario(node, script, args, shots, srv):
    """Runs browser/<script> with args against srv and fails the test, with the steps and the server log, unless
    every step passed."""
    r = subprocess.run([node, os.path.join(BROWSER_DIR, script)] + [str(a) for a in args],
                       cwd=BROWSER_DIR, capture_output=True, text=True, timeout=SCENARIO_TIMEOUT)
    print(r.stdout)
    assert r.returncode == 0, "browser steps failed (screenshots in %s):\n%s%s\nserver log:\n%s" % (
        shots, r.stdout, r.stderr, srv.output()[-4000:])


def artefact_dir():
    """The screenshots' directory, under the build tree, emptied."""
    d = os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)), "e2e-artefacts", "console_first_run")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def test_first_run_road_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = artefact_dir()
    print("screenshots of the console pages: %s" % shots)
    # The settings database the administrator chooses: made beforehand, so that the mail services of the run
    # after the restart listen on loopback ports (a new database's defaults are the wildcard address and fixed ports).
    preset = console_server(os.path.join(tmpdir_path, "preset"))
    db_dir = preset.dirs["db"]

    srv = FirstRunServer(tmpdir_path)
    try:
        cfg_path = os.path.join(srv.data, "cfg.gob")
        node_id = json.load(open(cfg_path))["NodeID"]
        run_browser_scenario(node, "console_first_run.mjs", ["http://127.0.0.1:%d" % srv.http, PASSWORD, shots,
                                                             srv.data, db_dir], shots, srv)

        # The save named the chosen plug-in with the form's fields; the node id stayed.
        cfg = json.load(open(cfg_path))
        assert cfg == {"NodeID": node_id, "SettingsDB": {"PluginName": SQLITE, "Params": {
            "DatabaseDir": db_dir, "new": "true", "settingsdb_type": SQLITE}}}, cfg
        # One restart inside the process, into the chosen database, whose mail services now answer.
        assert wait_port(preset.ports["imap"], timeout=20), srv.output()
        log = srv.output()
        assert srv.proc.poll() is None, log
        first = log.find("<6>[System] First-run mode: ")
        down = log.find("<6>[System] Shutting down")
        normal = log.find("<6>[System] Normal mode: settings database %s; web console at http://localhost:%d/"
                          % (SQLITE, srv.http))
        assert 0 <= first < down < normal and log.count("Shutting down") == 1, log
        assert "<6>[WEB] Auth failed. Client [127.0.0.1]" in log, log
        assert log.count("<6>[WEB] Auth completed. User [admin]. Client [127.0.0.1]") == 2, log
        for page in ("01-login", "02-type-choice", "03-settings-form", "06-saved", "07-frame"):
            assert os.path.getsize(os.path.join(shots, page + ".png")) > 0, page
    finally:
        code = srv.stop()
    assert code == 0, srv.output()


def test_free_ports_are_none_the_browser_refuses(monkeypatch):
    """The ports free_port passes over are those Chromium refuses (ERR_UNSAFE_PORT), their neighbours are not,
    and a restricted port that the picker's draw offers is passed over."""
    node = browser_peers()
    near = {p + d for p in BROWSER_RESTRICTED_PORTS for d in (-1, 1)} - BROWSER_RESTRICTED_PORTS - {0}
    r = subprocess.run([node, os.path.join(BROWSER_DIR, "refused_ports.mjs")]
                       + [str(p) for p in sorted(BROWSER_RESTRICTED_PORTS | near)],
                       cwd=BROWSER_DIR, capture_output=True, text=True, timeout=SCENARIO_TIMEOUT)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == sorted(BROWSER_RESTRICTED_PORTS)

    # The draw below the ephemeral range offers 10080 first.
    offers = iter([10080])
    draw = conftest.random.randint
    monkeypatch.setattr(conftest, "_ephemeral_low", lambda: 32768)
    monkeypatch.setattr(conftest.random, "randint", lambda low, high: next(offers, None) or draw(low, high))
    port = free_port()
    assert next(offers, None) is None and port != 10080, port


@pytest.fixture(scope="module")
def console():
    """The HTTP port of one first-run server for the plain HTTP checks."""
    with tempfile.TemporaryDirectory(prefix="orvo-e2e-") as root:
        srv = FirstRunServer(root)
        yield srv.http
        assert srv.stop() == 0, srv.output()


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.getheader("Location"), r.read()
    finally:
        c.close()


@pytest.mark.parametrize("path,status,ctype,body", [
    ("/static/css/bootstrap.min.css", 200, "text/css", re.compile(rb"Bootstrap v4\.6\.2")),
    ("/static/js/jquery-3.6.1.min.js", 200, "application/javascript; charset=utf-8",
     re.compile(rb"^/\*! jQuery v3\.6\.1 ")),
    ("/static/js/bootstrap.bundle.min.js", 200, "application/javascript; charset=utf-8",
     re.compile(rb"Bootstrap v4\.6\.2")),
    ("/static/icons/logo-200x200.png", 200, "image/png", re.compile(rb"^\x89PNG\r\n\x1a\n")),
    # Names match exactly, letter case included.
    ("/static/css/BOOTSTRAP.MIN.CSS", 404, None, re.compile(rb"^Not found\n?$")),
    ("/static/js/missing.js", 404, None, re.compile(rb"^Not found\n?$")),
    # A file name is one path segment; other paths match no route.
    ("/static/css/a/b.css", 404, None, re.compile(rb"^404 page not found\n?$")),
    ("/nope", 404, None, re.compile(rb"^404 page not found\n?$")),
])
def test_static_files_and_unknown_paths(console, path, status, ctype, body):
    got_status, got_type, _, got_body = get(console, path)
    assert got_status == status, (path, got_status, got_body[:200])
    if ctype:
        assert got_type == ctype, (path, got_type)
    assert body.search(got_body), (path, got_body[:200])


@pytest.mark.parametrize("path,location", [
    ("//ctl", "/ctl"),
    ("/static/css/../js/jquery-3.6.1.min.js", "/static/js/jquery-3.6.1.min.js"),
    ("/./login?x=1", "/login?x=1"),
])
def test_unclean_paths_redirect_to_the_clean_one(console, path, location):
    status, _, got, _ = get(console, path)
    assert (status, got) == (301, location), path


@pytest.mark.parametrize("path", ["/", "/ctl", "/user_ctl", "/logout"])
def test_console_paths_without_a_session_go_to_login(console, path):
    status, _, location, _ = get(console, path)
    assert (status, location) == (303, "/login"), path


@pytest.mark.parametrize("size,status", [(10 * 1024 * 1024 + 1, 413), (16 * 1024 + 1, 413), (16 * 1024, 303)])
def test_login_bodies_are_limited_to_16_kib(console, size, status):
    """A login form (sent without a session) of more than 16 KiB is refused on its announced length; one of
    16 KiB is read."""
    with socket.create_connection(("127.0.0.1", console), timeout=30) as s:
        s.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n" % size)
        if status != 413:
            s.sendall(b"username=admin&password=" + b"x" * (size - 24))
        head = read_head(s)
    assert head.startswith("HTTP/1.1 %d " % status), (size, head[:100])


def request(port, method, path, body=None, cookie=None, source="127.0.0.1"):
    """status, headers (lower-case names) and body of one request sent from the loopback address source."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if body is not None else {}
    if cookie:
        headers["Cookie"] = cookie
    try:
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        c.close()


def login(port, password, source):
    """Location and session cookie ("name=value", or "") of a posted administrator login."""
    _, headers, _ = request(port, "POST", "/login", "username=admin&password=%s&rurl=%%2F" % password, source=source)
    return headers.get("location"), headers.get("set-cookie", "").split(";")[0]


def test_first_run_failed_logins_ban_the_address(console):
    """Without a settings database, 3 failed logins from one address refuse that address even the right password;
    another address and the whitelisted 127.0.0.1 still log in."""
    banned, other = "127.0.0.2", "127.0.0.3"
    for _ in range(3):
        assert login(console, "wrong", banned) == ("/login", "")
    assert login(console, PASSWORD, banned) == ("/login", "")
    for _ in range(4):
        assert login(console, "wrong", "127.0.0.1") == ("/login", "")
    for source in (other, "127.0.0.1"):
        location, cookie = login(console, PASSWORD, source)
        assert location == "/" and cookie, source


@pytest.mark.parametrize("method,path,body,as_admin,status,cache", [
    ("GET", "/login", None, False, 200, "no-store"),
    ("POST", "/login", "username=admin&password=wrong", False, 303, "no-store"),
    ("GET", "/ctl", None, False, 303, "no-store"),
    ("GET", "/ctl", None, True, 200, "no-store"),
    ("GET", "//ctl", None, False, 301, "no-store"),
    ("GET", "/nope", None, False, 404, "no-store"),
    ("GET", "/static/css/bootstrap.min.css", None, False, 200, None),
])
def test_console_answers_are_not_stored(console, method, path, body, as_admin, status, cache):
    """Pages, redirects and errors say Cache-Control: no-store; the static files stay cacheable."""
    cookie = login(console, PASSWORD, "127.0.0.1")[1] if as_admin else None
    got, headers, _ = request(console, method, path, body, cookie)
    assert got == status, (method, path, got)
    assert headers.get("cache-control") == cache, (method, path, headers)
