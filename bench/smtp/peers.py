"""Private daemons for the mail benchmarks, all on loopback ports under one
temporary root: orvo_server (configured like the end-to-end tests), Postfix,
Dovecot (LMTP only), smtp-sink and a black-hole listener. Every daemon started
here is stopped at exit, also on SIGINT/SIGTERM."""
import atexit
import glob
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEFAULT_BIN = os.path.join(REPO, "build-bench", "src", "orvo_server")
DOMAIN = "example.org"
MAIL_UID = 65534  # nobody: owner of the Dovecot mail tree

_cleanups = []


def _cleanup_all():
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception as e:  # keep stopping the others
            print("cleanup: %s" % e, file=sys.stderr)


atexit.register(_cleanup_all)
for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, lambda s, f: sys.exit(128 + s))


def on_exit(fn):
    _cleanups.append(fn)
    return fn


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as c:
                c.recv(1)
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on 127.0.0.1:%d" % port)


def stop_proc(p, sig=signal.SIGTERM, timeout=60):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def count_files(root, subdirs=("new", "cur")):
    """Files in every maildir new/ and cur/ below root."""
    n = 0
    for d, _, files in os.walk(root):
        if os.path.basename(d) in subdirs:
            n += len(files)
    return n


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


class BlackHole:
    """Takes TCP connections and never answers: a smart host that holds every
    delivery attempt until the client's timeout. accepted counts them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.held = []
        threading.Thread(target=self._loop, daemon=True).start()
        on_exit(self.close)

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)
            self.accepted += 1

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()
        self.held = []


class PgServer:
    """A private PostgreSQL 15 with one database (pg_testserver of the test
    build, fsync on), stopped when this process ends."""

    def __init__(self, bin_dir):
        env = dict(os.environ, ORVO_PGTEST_DURABLE="1")
        self.proc = subprocess.Popen([os.path.join(bin_dir, "pg_testserver")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env)
        on_exit(self.stop)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("pg_testserver did not start")
        self.params = json.loads(line)

    def storage_env(self):
        """The mail storage's settings: "HOST|PORT|DB|USER|PASSWORD"."""
        p = self.params
        return "%s|%d|%s|%s|%s" % (p["host"], p["port"], p["db"], p["user"], p["password"])

    def queue_env(self, per_pass=5000):
        """The queue store's settings; per_pass items per queue pass (the
        store's MaxQueueItems: a pass every 10 s takes at most that many)."""
        p = self.params
        return "%s|%d|%s|%s|%s|%d" % (p["host"], p["port"], p["db"], p["user"], p["password"], per_pass)

    def scalar(self, sql):
        p = self.params
        out = subprocess.run(["psql", "-X", "-A", "-t", "-h", p["host"], "-p", str(p["port"]), "-U", p["user"],
                              "-d", p["db"], "-c", sql], check=True, capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, PGPASSWORD=p["password"]))
        return out.stdout.strip()

    def stop(self):
        if self.proc:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
            self.proc = None


class Orvo:
    """orvo_server over a SQLite settings file, the SQLite queue (or, given
    pg, the PostgreSQL queue store in that server) and a maildir domain
    example.org (given storage_pg, a PostgreSQL one in that server) with a
    JSON-file user source (as tests/e2e)."""

    def __init__(self, root, bin_dir, smarthost="", users=(), debug=False, pg=None, storage_pg=None):
        self.root, self.bin_dir, self.pg = root, bin_dir, pg
        self.dirs = {k: os.path.join(root, k) for k in ("db", "mail", "users", "queue", "data")}
        for d in self.dirs.values():
            os.makedirs(d, exist_ok=True)
        self.ports = {k: free_port() for k in ("smtp", "smtps", "imap", "imaps")}
        env = dict(os.environ, ORVO_TEST_PORTS="%(smtp)d,%(smtps)d,%(imap)d,%(imaps)d" % self.ports)
        if pg:
            env["ORVO_TEST_PG_QUEUE"] = pg.queue_env()
        if storage_pg:
            env["ORVO_TEST_PG_STORAGE"] = storage_pg.storage_env()
        subprocess.run([os.path.join(bin_dir, "orvo_configure_testbin"), self.dirs["db"], self.dirs["mail"],
                        self.dirs["users"], self.dirs["queue"], smarthost], check=True, env=env, timeout=120)
        if users:
            self._write_users(users)
        self.ini = os.path.join(root, "orvo.conf")
        with open(self.ini, "w") as f:
            f.write("[global]\ndataDir = %s\n\n[Log]\ndebug = %s\n\n[WEB]\nadminPassword = x\nhttpPort = %d\n"
                    "httpsPort = %d\nctlPort = %d\n" % (self.dirs["data"], "true" if debug else "false",
                                                         free_port(), free_port(), free_port()))
        with open(os.path.join(self.dirs["data"], "cfg.gob"), "w") as f:
            json.dump({"NodeID": "", "SettingsDB": {"PluginName": "sqliteSettingsDB",
                                                    "Params": {"DatabaseDir": self.dirs["db"]}}}, f)
        self.proc = None

    def set_int(self, key, value):
        """Sets a stored integer setting (the server is not running)."""
        db = sqlite3.connect(self.settings_db())
        with db:
            n = db.execute("update param_values set int_value = ? where name_id = (select id from names where name = ?)",
                           (value, key)).rowcount
        db.close()
        if n != 1:
            raise RuntimeError("setting %s: %d rows" % (key, n))

    def get_int(self, key):
        db = sqlite3.connect(self.settings_db())
        [(v,)] = db.execute("select int_value from param_values where name_id = (select id from names where name = ?)",
                            (key,)).fetchall()
        db.close()
        return v

    def settings_db(self):
        return os.path.join(self.dirs["db"], "settingsdb.sqlite3")

    def _write_users(self, users):
        db = sqlite3.connect(self.settings_db())
        [(name,)] = db.execute("select name from names where name like 'plugins|1|jsonFileUserDB|%|Dir'").fetchall()
        db.close()
        source = name.split("|")[3]
        doc = {"Users": [{"Uid": u, "Email": "%s@%s" % (u, DOMAIN), "Password": "x", "DisplayName": u,
                          "AlternateEmails": [], "Quota": 0} for u in users],
               "Groups": None, "Redirects": None}
        with open(os.path.join(self.dirs["users"], "jsonUserDB_%s.gob" % source), "w") as f:
            json.dump(doc, f, indent="\t")

    def fill_queue(self, fill_bin, count, size, sender, rcpts):
        subprocess.run([fill_bin, self.dirs["db"], str(count), str(size), sender] + list(rcpts), check=True,
                       timeout=3600)

    def queue_len(self):
        """Queued copies: rows of the queue store's database."""
        if self.pg:
            try:
                return int(self.pg.scalar("select count(*) from smtp_queue"))
            except subprocess.CalledProcessError:
                return 0  # not migrated yet
        n = 0
        for f in glob.glob(os.path.join(self.dirs["queue"], "**", "*.sqlite*"), recursive=True):
            if f.endswith(("-wal", "-shm", "-journal")):
                continue
            db = sqlite3.connect("file:%s?mode=ro" % f, uri=True, timeout=30)
            try:
                n += db.execute("select count(*) from queue").fetchone()[0]
            except sqlite3.OperationalError:
                pass
            finally:
                db.close()
        return n

    def start(self):
        self.log = open(os.path.join(self.root, "server.log"), "w")
        self.proc = subprocess.Popen([os.path.join(self.bin_dir, "orvo_server")],
                                     env=dict(os.environ, ORVO_INI=self.ini, ORVO_JOURNAL="stderr"),
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        on_exit(self.stop)
        wait_port(self.ports["smtp"])
        self.started = time.time()

    def stop(self):
        if self.proc:
            stop_proc(self.proc)
            self.proc = None
            self.log.close()


def _chroot_off_master_cf(port):
    """Debian's master.cf with every chroot column off and the smtpd listener
    on 127.0.0.1:port."""
    out = []
    for line in open("/etc/postfix/master.cf"):
        f = line.split()
        if line[:1] not in ("#", " ", "\t", "\n") and len(f) >= 8:
            if f[0] == "smtp" and f[1] == "inet":
                f[0] = "127.0.0.1:%d" % port
            elif f[1] == "inet":
                continue
            f[4] = "n"
            line = "  ".join(f[:8]) + (" " + " ".join(f[8:]) if len(f) > 8 else "") + "\n"
        out.append(line)
    return "".join(out)


class Postfix:
    """A private Postfix instance (own config and queue directories) on a
    loopback port. example.org goes over LMTP to lmtp_port; other domains to
    relayhost. hold=True puts every accepted message into the hold queue
    (nothing is delivered)."""

    def __init__(self, root, lmtp_port=None, relayhost="", hold=True):
        self.root = root
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)  # the daemons' users walk through it
        self.conf = os.path.join(root, "etc")
        self.queue = os.path.join(root, "queue")
        for d in (self.conf, self.queue, os.path.join(root, "data")):
            os.makedirs(d, exist_ok=True)
        shutil.chown(os.path.join(root, "data"), "postfix", "postfix")
        self.port = free_port()
        main = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": os.path.join(root, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": "pf.bench.test",
            "mydomain": "bench.test",
            "myorigin": "bench.test",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            "mydestination": "",
            "local_recipient_maps": "",
            "relay_domains": "",
            "virtual_mailbox_domains": DOMAIN,
            "virtual_mailbox_maps": "static:ok",
            "virtual_transport": "lmtp:inet:127.0.0.1:%d" % (lmtp_port or 9),
            "relayhost": relayhost or "[127.0.0.1]:9",
            "smtp_dns_support_level": "disabled",
            "smtpd_recipient_restrictions": "permit_mynetworks, reject",
            "smtpd_data_restrictions": "check_client_access static:HOLD" if hold else "",
            "maillog_file": os.path.join(root, "maillog"),
            "maillog_file_prefixes": root,
            "biff": "no",
            "append_dot_mydomain": "no",
            "smtputf8_enable": "no",
        }
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.writelines("%s = %s\n" % kv for kv in main.items())
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(_chroot_off_master_cf(self.port))
        self.started = False

    def _ctl(self, *args):
        subprocess.run(["/usr/sbin/postfix", "-c", self.conf] + list(args), check=True, timeout=120,
                       stdout=subprocess.DEVNULL)

    def start(self):
        self._ctl("start")
        self.started = True
        on_exit(self.stop)
        wait_port(self.port)

    def stop(self):
        if self.started:
            self.started = False
            subprocess.run(["/usr/sbin/postfix", "-c", self.conf, "stop"], timeout=120,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # master waits for its children; give it a moment to go.
            pid_file = os.path.join(self.queue, "pid", "master.pid")
            for _ in range(100):
                if not os.path.exists(pid_file):
                    break
                time.sleep(0.1)

    def release_hold(self):
        subprocess.run(["/usr/sbin/postsuper", "-c", self.conf, "-H", "ALL"], check=True, timeout=300,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["/usr/sbin/postqueue", "-c", self.conf, "-f"], check=True, timeout=300)

    def queue_len(self, queues=("incoming", "active", "deferred", "hold", "maildrop")):
        n = 0
        for q in queues:
            for _, _, files in os.walk(os.path.join(self.queue, q)):
                n += len(files)
        return n


class Dovecot:
    """A private Dovecot with only its LMTP service, on a loopback port,
    delivering into maildirs below root/mail from a passwd-file userdb."""

    def __init__(self, root, users):
        self.root = root
        os.makedirs(root, exist_ok=True)
        os.chmod(root, 0o755)
        self.mail = os.path.join(root, "mail")
        for d in ("run", "state", "mail"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.chown(self.mail, MAIL_UID, MAIL_UID)
        self.port = free_port()
        pw = os.path.join(root, "users")
        with open(pw, "w") as f:
            for u in users:
                f.write("%s@%s:{PLAIN}x:%d:%d::%s/%s::\n" % (u, DOMAIN, MAIL_UID, MAIL_UID, self.mail, u))
        self.conf = os.path.join(root, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
protocols = lmtp
listen = 127.0.0.1
ssl = no
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 100
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = {pw}
}}
userdb {{
  driver = passwd-file
  args = {pw}
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {self.port}
  }}
}}
""")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf])
        on_exit(self.stop)
        wait_port(self.port)

    def stop(self):
        if self.proc:
            stop_proc(self.proc)
            self.proc = None


class SmtpSink:
    """Postfix's smtp-sink on a loopback port: answers 250 to everything."""

    def __init__(self, backlog=1024):
        self.port = free_port()
        self.proc = subprocess.Popen(["/usr/sbin/smtp-sink", "-u", "postfix", "127.0.0.1:%d" % self.port,
                                      str(backlog)])
        on_exit(self.stop)
        wait_port(self.port)

    def stop(self):
        if self.proc:
            stop_proc(self.proc)
            self.proc = None


def smtp_source(port, messages, sessions=20, size=5120, sender="bench@bench.test", rcpt="bench@remote.test", rcpts=1):
    """smtp-source against 127.0.0.1:port; the elapsed seconds. With rcpts > 1
    every message goes to that many recipients (smtp-source numbers them:
    rcpt, 2rcpt, 3rcpt ...)."""
    t0 = time.time()
    subprocess.run(["/usr/sbin/smtp-source", "-s", str(sessions), "-l", str(size), "-m", str(messages),
                    "-r", str(rcpts), "-f", sender, "-t", rcpt, "127.0.0.1:%d" % port], check=True, timeout=3600)
    return time.time() - t0


def wait_until(pred, timeout=1800, poll=0.05):
    """Polls pred until it is true; the time it first was (time.time())."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return time.time()
        time.sleep(poll)
    raise RuntimeError("timed out")
