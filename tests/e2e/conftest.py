import contextlib
import email
import imaplib
import json
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

BIN_DIR = os.environ.get("ORVO_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "src"))


def server_bin():
    return os.path.join(BIN_DIR, "orvo_server", "orvo_server")


_issued_ports = set()
# Ports handed out by any test process of this machine, one file each: the test files run in
# parallel, and a port one of them chose but had not bound yet was given to another's server.
_PORT_MARKS = os.path.join(tempfile.gettempdir(), "orvo-e2e-ports")
_PORT_MARK_HOURS = 2


# The browser's restricted ports: Chromium refuses to open them (ERR_UNSAFE_PORT), so a console or DAV
# service given one could not be reached by the browser tests. Chromium's list (version 156), which
# test_console_browser checks against the browser.
BROWSER_RESTRICTED_PORTS = frozenset([
    1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103, 104,
    109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513, 514, 515,
    526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719, 1720, 1723, 2049,
    3659, 4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080,
])


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _claim(port):
    """Whether no other test process holds port: claims it with a mark file (one older than
    _PORT_MARK_HOURS is left over from an ended run and taken over)."""
    os.makedirs(_PORT_MARKS, exist_ok=True)
    mark = os.path.join(_PORT_MARKS, str(port))
    try:
        os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
        return True
    except FileExistsError:
        try:
            if time.time() - os.path.getmtime(mark) < _PORT_MARK_HOURS * 3600:
                return False
            os.utime(mark)
            return True
        except OSError:
            return False


def free_port():
    """A loopback port free now and handed out before neither in this run nor to another test
    process: the kernel may give a just-closed port again, and a server given one port for two
    listeners would answer one protocol on both. Chosen below the kernel's ephemeral range, so that
    neither the outgoing connections nor the peers that bind port 0 can take it meanwhile. Never one
    of the browser's restricted ports."""
    low = _ephemeral_low()
    while True:
        if low > 12000:
            port = random.randint(10000, low - 1)
        else:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        if port in _issued_ports or port in BROWSER_RESTRICTED_PORTS:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if not _claim(port):
            continue
        _issued_ports.add(port)
        return port


def write_ini(path, data_dir, http_port=None, debug=True, extra=""):
    http_port = http_port or free_port()
    with open(path, "w") as f:
        f.write(
            f"[global]\ndataDir = {data_dir}\n\n[Log]\ndebug = {'true' if debug else 'false'}\n\n"
            f"[WEB]\nadminPassword = secret\nhttpPort = {http_port}\nhttpsPort = {free_port()}\n"
            f"ctlPort = {free_port()}\n{extra}"
        )
    return http_port


def skip_or_fail(reason):
    """Skips the test for a missing tool or peer; under CI=true fails it, so that
    a missing install step cannot pass as a skip."""
    if os.environ.get("CI") == "true":
        pytest.fail("under CI=true: " + reason)
    pytest.skip(reason)


def need(tool):
    """The path of a peer program (a name on PATH or a path), else skip_or_fail."""
    path = shutil.which(tool)
    if path is None:
        skip_or_fail("%s is not installed" % tool)
    return path


@pytest.fixture
def tmpdir_path():
    with tempfile.TemporaryDirectory(prefix="orvo-e2e-") as d:
        yield d


def run_server(ini, timeout=20, env_extra=None):
    env = dict(os.environ)
    env["ORVO_INI"] = ini
    env.update(env_extra or {})
    return subprocess.run([server_bin()], env=env, capture_output=True, text=True, timeout=timeout)


def read_head(sock):
    """The status line and header fields of the answer the server sends on
    sock, up to the blank line (or what came before it closed), as text."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def listening_ports():
    """The local TCP ports in LISTEN state now, on any address, read from /proc
    (no connection made, so no session shows in the server's log)."""
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A":  # TCP_LISTEN
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def wait_listening(ports, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if set(ports) <= listening_ports():
            return True
        time.sleep(0.05)
    return False


class PostgresDb:
    """The test PostgreSQL with one new database (pg_testserver), until stop."""

    def __init__(self):
        need("psql")
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "orvo_server", "pg_testserver")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            skip_or_fail("the test PostgreSQL did not start: " + self.proc.stderr.read())
        self.p = json.loads(line)

    def env(self, db=None):
        """The database (default: the one made at the start) as "HOST|PORT|DB|USER|PASSWORD"."""
        p = self.p
        return "|".join([p["host"], str(p["port"]), db or p["db"], p["user"], p["password"]])

    def psql(self, sql, db=None):
        """The output of sql run in the database db (default: the one made at the start), stripped."""
        p = self.p
        r = subprocess.run(["psql", "-X", "-A", "-t", "-h", p["host"], "-p", str(p["port"]), "-U", p["user"],
                            "-d", db or p["db"], "-c", sql],
                           capture_output=True, text=True, timeout=30, env=dict(os.environ, PGPASSWORD=p["password"]))
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    def count(self, table):
        return int(self.psql("select count(*) from %s" % table))

    def new_database(self):
        """The name of a new, empty database on the same server."""
        name = "e2e_" + uuid.uuid4().hex
        self.psql("create database %s" % name)
        return name

    def _ctl(self, word):
        self.proc.stdin.write(word + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        assert answer == "ok", "%s: %s" % (word, answer)

    def stop_server(self):
        """Stops the PostgreSQL server (fast shutdown: sessions are ended, open
        transactions rolled back); start_server brings it back on the same port."""
        self._ctl("stop")

    def start_server(self):
        self._ctl("start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)


@pytest.fixture(scope="session")
def postgres():
    """One test PostgreSQL for the whole run."""
    db = PostgresDb()
    yield db
    db.stop()


# The configure variable of each SQL mail storage, by the name RealServer.storage gives it.
SQL_STORAGES = {"pg": "ORVO_TEST_PG_STORAGE", "crdb": "ORVO_TEST_COCKROACH_STORAGE"}


@pytest.fixture(params=["maildir", "pg", "crdb"])
def storage(request):
    """The mail storage of "example.org" for the tests that run on all three:
    the configure environment of RealServer (empty for maildir; for "pg" and
    "crdb" a new database of the test PostgreSQL, which stands in for a
    CockroachDB cluster under "crdb")."""
    if request.param == "maildir":
        return {}
    db = request.getfixturevalue("postgres")
    name = db.new_database()
    if request.param == "crdb":
        # Transactions run serializable, as on a cluster.
        db.psql("alter database %s set default_transaction_isolation to 'serializable'" % name)
    return {SQL_STORAGES[request.param]: db.env(name)}


class RealServer:
    """orvo_server over a SQLite settings file, the SQLite queue, a maildir domain
    "example.org" (or, with a variable of SQL_STORAGES in configure_env, one in
    that SQL mail storage) and a JSON-file source, its mail services on loopback
    ports. storage: "maildir", "pg" or "crdb"."""

    def __init__(self, root, smarthost="", ports=None, configure_env=None):
        self.storage = next((k for k, var in SQL_STORAGES.items() if var in (configure_env or {})), "maildir")
        self.dirs = {k: os.path.join(root, k) for k in ("db", "mail", "users", "queue", "data")}
        for d in self.dirs.values():
            os.makedirs(d, exist_ok=True)
        self.ports = ports or {k: free_port() for k in ("smtp", "smtps", "imap", "imaps")}
        env = dict(os.environ, ORVO_TEST_PORTS="%(smtp)d,%(smtps)d,%(imap)d,%(imaps)d" % self.ports)
        env.update(configure_env or {})
        r = subprocess.run([os.path.join(BIN_DIR, "orvo_server", "orvo_configure_testbin"), self.dirs["db"],
                            self.dirs["mail"], self.dirs["users"], self.dirs["queue"], smarthost],
                           capture_output=True, text=True, timeout=60, env=env)
        assert r.returncode == 0, r.stderr
        self.ctl = free_port()
        self.ini = os.path.join(root, "orvo.conf")
        with open(self.ini, "w") as f:
            f.write("[global]\ndataDir = %s\n\n[Log]\ndebug = true\n\n[WEB]\nadminPassword = x\nhttpPort = %d\n"
                    "httpsPort = %d\nctlPort = %d\n" % (self.dirs["data"], free_port(), free_port(), self.ctl))
        with open(os.path.join(self.dirs["data"], "cfg.gob"), "w") as f:
            f.write('{"NodeID": "", "SettingsDB": {"PluginName": "sqliteSettingsDB", "Params": {"DatabaseDir": "%s"}}}'
                    % self.dirs["db"])
        self.log = os.path.join(root, "server.log")
        self.proc = None

    def start(self, wait_for=None, listening=("smtp", "imap")):
        """Starts the server and waits for wait_for (default the control port) and the listeners named in
        listening (keys of self.ports)."""
        self.errf = open(self.log, "w+")
        env = dict(os.environ, ORVO_INI=self.ini, ORVO_JOURNAL="stderr")
        if self.storage == "crdb":
            # The CockroachDB storage's schema translated for the PostgreSQL stand-in.
            env["ORVO_TEST_COCKROACH_STANDIN"] = "1"
        self.proc = subprocess.Popen([server_bin()], env=env, stderr=self.errf, stdout=subprocess.DEVNULL)
        assert wait_port(wait_for or self.ctl, timeout=30), self.output()
        # The listeners start on threads of their own: the one waited for may
        # answer before the others listen.
        assert wait_listening([self.ports[k] for k in listening], timeout=30), self.output()

    def stop(self):
        self.proc.send_signal(15)
        code = self.proc.wait(timeout=60)
        self.errf.close()
        return code

    def output(self):
        with open(self.log) as f:
            return f.read()


def console_port(srv):
    """The console's HTTP port in a RealServer's INI file."""
    return int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))


def console_server(root, settings=None, **kwargs):
    """A RealServer (kwargs are its own) as the console tests run it: its DAV service on ports of free_port, and
    settings (keys and values of set_server_settings) written."""
    srv = RealServer(root, **kwargs)
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port(), **(settings or {})})
    return srv


@contextlib.contextmanager
def running(srv, **start):
    """srv started (start: the arguments of RealServer.start) for the with block once its console answers too; the
    block's value is the console's port. Stopped after the block, which passes only if the server then exits with 0."""
    srv.start(**start)
    try:
        http = console_port(srv)
        assert wait_port(http, timeout=30), srv.output()
        yield http
    finally:
        code = srv.stop()
    assert code == 0, srv.output()


def set_server_settings(srv, values):
    """Writes settings of a configured, not yet started RealServer into its
    settings file: values maps a key to a str, int, bool or list of ints."""
    import sqlite3
    column = {str: "str_value", int: "int_value", bool: "bool_value"}
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        for name, value in values.items():
            if isinstance(value, list):
                (name_id,) = db.execute("SELECT id FROM names WHERE name = ?", (name,)).fetchone()
                db.execute("DELETE FROM param_values WHERE name_id = ?", (name_id,))
                db.executemany("INSERT INTO param_values(name_id, seq, int_value) VALUES (?, ?, ?)",
                               [(name_id, i, int(v)) for i, v in enumerate(value)])
                continue
            n = db.execute("UPDATE param_values SET %s = ? WHERE name_id = (SELECT id FROM names WHERE name = ?)"
                           % column[type(value)], (int(value) if isinstance(value, bool) else value, name)).rowcount
            assert n == 1, name
        db.commit()
    finally:
        db.close()


def preset_mail_ports(db_dir, ports=None):
    """Writes loopback mail ports (keys smtp, smtps, imap, imaps; by default ports of free_port) into a new
    SQLite settings database in db_dir, before a server's first start on it writes the other defaults: servers of
    tests running at once would otherwise all try the default ports. The ports."""
    ports = ports or {k: free_port() for k in ("smtp", "smtps", "imap", "imaps")}
    r = subprocess.run([os.path.join(BIN_DIR, "orvo_server", "orvo_configure_testbin"), "--mail-ports", db_dir],
                       capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, ORVO_TEST_PORTS="%(smtp)d,%(smtps)d,%(imap)d,%(imaps)d" % ports))
    assert r.returncode == 0, r.stderr
    return ports


def add_test_certificate(srv, root):
    """A self-signed certificate for localhost and 127.0.0.1 as the server's
    SslCert and SslKey (STARTTLS and the implicit-TLS ports); its path."""
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    set_server_settings(srv, {"SslCert": cert, "SslKey": key})
    return cert


def send_subjects(srv, rcpt, subjects, sender="someone@example.net", body="hello\r\n"):
    """One SMTP session to srv that queues a small message (of body) to rcpt
    for each subject, in order; every reply must be 250."""
    import smtplib
    with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
        s.ehlo("client.test")
        for subject in subjects:
            assert s.mail(sender)[0] == 250
            assert s.rcpt(rcpt)[0] == 250
            code, msg = s.data(("Subject: %s\r\n\r\n%s" % (subject, body)).encode())
            assert code == 250, (subject, msg)


def imap_messages(port, login, password, folder="INBOX", whole=False):
    """The messages of folder of login over IMAP, in order, read without a change to them: (flags, message) each,
    flags sorted, message an email.message.Message of the header (of the whole message when whole)."""
    c = imaplib.IMAP4("127.0.0.1", port, timeout=10)
    try:
        c.login(login, password)
        typ, data = c.select(folder, readonly=True)
        assert typ == "OK", (folder, data)
        out = []
        for n in range(1, int(data[0]) + 1):
            typ, msg = c.fetch(str(n), "(FLAGS BODY.PEEK[%s])" % ("" if whole else "HEADER"))
            assert typ == "OK", msg
            flags = re.search(rb"FLAGS \(([^)]*)\)", msg[0][0]).group(1).decode().split()
            out.append((sorted(flags), email.message_from_bytes(msg[0][1])))
        return out
    finally:
        c.logout()


def wait_messages(port, login, password, n, folder="INBOX", whole=False, timeout=30):
    """imap_messages once folder holds n messages or more, or as they are when timeout seconds have passed."""
    deadline = time.time() + timeout
    while True:
        got = imap_messages(port, login, password, folder, whole)
        if len(got) >= n or time.time() >= deadline:
            return got
        time.sleep(0.3)


def fetch_all(imap, folder):
    """Subject -> (BODY[] bytes, set of the flags of interest) of every message of folder."""
    typ, _ = imap.select('"%s"' % folder, readonly=True)
    assert typ == "OK", folder
    typ, data = imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
    assert typ == "OK", data
    out = {}
    for item in data:
        if not isinstance(item, tuple):
            continue
        flags = set(re.findall(rb"\\(Seen|Flagged)", item[0].split(b"BODY[]")[0]))
        subject = re.search(rb"^Subject: (.*?)\r?$", item[1], re.M).group(1)
        out[subject] = (item[1], {f.decode() for f in flags})
    return out


def read_with_mbsync(tmp, target):
    """The folders of the exported maildir tree as mbsync copies them out: folder -> subject -> (bytes, flags)."""
    mbsync = need("mbsync")
    copy, state = os.path.join(tmp, "copy"), os.path.join(tmp, "state")
    os.makedirs(copy)
    os.makedirs(state)
    inbox = os.path.join(target, ".maildir")
    cfg = os.path.join(tmp, "mbsyncrc")
    with open(cfg, "w") as f:
        # AltMap keeps mbsync's UIDs in a side file, so the exported messages keep their names.
        f.write("FSync no\n\nMaildirStore exported\nInbox %s\nSubFolders Maildir++\nAltMap yes\n\n"
                "MaildirStore copy\nPath %s/\nInbox %s/INBOX\nSubFolders Verbatim\n\n"
                "Channel export\nFar :exported:\nNear :copy:\nPatterns *\nCreate Near\nSync Pull\n"
                "SyncState %s/\n" % (inbox, copy, copy, state))
    r = subprocess.run([mbsync, "-c", cfg, "-a"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    letters = {"S": "Seen", "F": "Flagged"}
    out = {}
    for folder in os.listdir(copy):
        msgs = {}
        cur = os.path.join(copy, folder, "cur")
        for sub in ("cur", "new"):
            d = os.path.join(copy, folder, sub)
            for name in os.listdir(d):
                data = open(os.path.join(d, name), "rb").read()
                # mbsync marks each message it stores with one line of its own at the end of the header (to find
                # it again after an interruption): exactly that line is taken out again.
                marker = re.search(rb"\r\nX-TUID: [A-Za-z0-9+/]{12}\n(?=\r\n)", data)
                assert marker and b"\r\n\r\n" not in data[:marker.start()], (folder, name, data[:400])
                data = data[:marker.start()] + b"\r\n" + data[marker.end():]
                subject = re.search(rb"^Subject: (.*?)\r?$", data, re.M).group(1)
                info = name.split(":2,", 1)[1] if ":2," in name else ""
                msgs[subject] = (data, {letters[c] for c in info if c in letters})
        assert os.path.isdir(cur), folder
        out[folder] = msgs
    return out


def assert_same_messages(got, want):
    """Fails unless every folder of want (folder -> subject -> (bytes, flags), as fetch_all and read_with_mbsync
    give them) holds in got the same subjects, each with the same bytes and flags."""
    for folder, msgs in want.items():
        assert set(got[folder]) == set(msgs), folder
        for subject, (data, flags) in msgs.items():
            assert got[folder][subject][0] == data, (folder, subject)
            assert got[folder][subject][1] == flags, (folder, subject, got[folder][subject][1], flags)


def add_test_user(srv, email, password):
    """One user of the domain "example.org" in the server's JSON-file source."""
    add_test_users(srv, [email], password)


def json_source_id(srv):
    """The id of the server's JSON-file user source (the one its settings database lists)."""
    import sqlite3
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        (source,) = db.execute("SELECT p.str_value FROM names n JOIN param_values p ON p.name_id = n.id "
                               "WHERE n.name = 'plugins|1|jsonFileUserDB|SourceIDs'").fetchone()
    finally:
        db.close()
    return source


def add_test_users(srv, emails, password, groups=None):
    """Users of the domain "example.org" in the server's JSON-file source,
    uids u1, u2, ... in order, all with one password; groups (name to the
    list of member addresses) when given."""
    import hashlib
    import json
    source = json_source_id(srv)
    uid = {email: "u%d" % (i + 1) for i, email in enumerate(emails)}
    doc = {"Users": [{"Uid": "u%d" % (i + 1), "Email": email,
                      "Password": hashlib.sha512(password.encode()).hexdigest(), "DisplayName": email,
                      "AlternateEmails": [], "Quota": 0} for i, email in enumerate(emails)],
           "Groups": [{"Gid": "g%d" % (i + 1), "Name": name, "Email": "group%d@example.org" % (i + 1),
                       "MemberUsers": [uid[m] for m in members]}
                      for i, (name, members) in enumerate(groups.items())] if groups else None,
           "Redirects": None}
    with open(os.path.join(srv.dirs["users"], "jsonUserDB_%s.gob" % source), "w") as f:
        json.dump(doc, f)


def start_dav_server(root, pg_env, users, password, smarthost):
    """A started RealServer whose domain is in the PostgreSQL mail storage of
    pg_env (ORVO_TEST_PG_STORAGE), with DAV on a free port (srv.dav, srv.base)
    and the users (one password); each user's mailbox was opened once over
    IMAP, which makes its default calendar and address book."""
    srv = RealServer(root, smarthost=smarthost, configure_env={"ORVO_TEST_PG_STORAGE": pg_env})
    srv.dav = free_port()
    set_server_settings(srv, {"DAVPortHTTP": srv.dav, "DAVPortHTTPS": free_port()})
    add_test_users(srv, users, password)
    srv.start(wait_for=srv.dav)
    # The listeners start on threads of their own: the DAV port may answer first.
    assert wait_port(srv.ports["imap"], timeout=30), srv.output()
    srv.base = "http://127.0.0.1:%d" % srv.dav
    for user in users:
        imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
        imap.login(user, password)
        imap.select("INBOX")
        imap.logout()
    return srv
