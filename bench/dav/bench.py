#!/usr/bin/python3
"""CalDAV and CardDAV benchmark: orvo_server (calendars and address books in
its PostgreSQL mail storage) and a private Radicale side by side over the
same events and cards. Run by hand; see
README.md."""
import argparse
import base64
import http.client
import imaplib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

USER, PASSWORD = "alice@example.org", "alice-pw"
BASE_DAY = datetime(2027, 1, 1, tzinfo=timezone.utc)


def event(i, uid):
    start = BASE_DAY + timedelta(hours=(i * 7) % (24 * 365))
    fmt = "%Y%m%dT%H%M%SZ"
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:%s\r\n"
            "DTSTAMP:20261201T000000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Meeting %d about the budget\r\n"
            "DESCRIPTION:Agenda item %d\\, minutes and follow-up\r\nLOCATION:Room %d\r\nEND:VEVENT\r\n"
            "END:VCALENDAR\r\n" % (uid, start.strftime(fmt), (start + timedelta(hours=1)).strftime(fmt), i, i,
                                   i % 40))


def card(i, uid):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:Person %d\r\nN:%d;Person;;;\r\n"
            "EMAIL;TYPE=work:person%d@example.net\r\nTEL;TYPE=cell:+1 555 %07d\r\nORG:Team %d\r\n"
            "END:VCARD\r\n" % (uid, i, i, i, i, i % 40))


class Conn:
    """One keep-alive HTTP connection with Basic credentials."""

    def __init__(self, port):
        self.c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()

    def req(self, method, path, body=None, headers=None, ok=(200, 201, 204, 207)):
        h = {"Authorization": self.auth}
        h.update(headers or {})
        self.c.request(method, path, body=body.encode() if isinstance(body, str) else body, headers=h)
        r = self.c.getresponse()
        data = r.read()
        if r.status not in ok:
            raise RuntimeError("%s %s: %d %s" % (method, path, r.status, data[:300]))
        return r.status, data


PROPFIND_ETAGS = ('<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:getetag/>'
                  '<d:getcontenttype/></d:prop></d:propfind>')
QUERY_MONTH = ('<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" '
               'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>'
               '<c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT">'
               '<c:time-range start="20270301T000000Z" end="20270401T000000Z"/></c:comp-filter></c:comp-filter>'
               '</c:filter></c:calendar-query>')

QUERY_ALL = ('<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" '
             'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>'
             '<c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/></c:comp-filter>'
             '</c:filter></c:calendar-query>')


def multiget(hrefs):
    return ('<?xml version="1.0" encoding="utf-8"?><c:calendar-multiget xmlns:d="DAV:" '
            'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>%s'
            '</c:calendar-multiget>' % "".join("<d:href>%s</d:href>" % h for h in hrefs))


CARDDAV = "urn:ietf:params:xml:ns:carddav"
CARD_QUERY_ALL = ('<?xml version="1.0" encoding="utf-8"?><a:addressbook-query xmlns:d="DAV:" xmlns:a="%s">'
                  '<d:prop><d:getetag/><a:address-data/></d:prop></a:addressbook-query>' % CARDDAV)
CARD_QUERY_NAME = ('<?xml version="1.0" encoding="utf-8"?><a:addressbook-query xmlns:d="DAV:" xmlns:a="%s">'
                   '<d:prop><d:getetag/><a:address-data/></d:prop><a:filter><a:prop-filter name="FN">'
                   '<a:text-match match-type="contains">Person 7</a:text-match></a:prop-filter></a:filter>'
                   '</a:addressbook-query>' % CARDDAV)


def card_multiget(hrefs):
    return ('<?xml version="1.0" encoding="utf-8"?><a:addressbook-multiget xmlns:d="DAV:" xmlns:a="%s">'
            '<d:prop><d:getetag/><a:address-data/></d:prop>%s</a:addressbook-multiget>'
            % (CARDDAV, "".join("<d:href>%s</d:href>" % h for h in hrefs)))


class Orvo:
    name = "orvo"

    def __init__(self, root, bin_dir):
        import conftest
        conftest.BIN_DIR = bin_dir
        # Durable as Radicale, which syncs every file it writes: fsync,
        # synchronous commit and full-page writes stay on.
        os.environ["ORVO_PGTEST_DURABLE"] = "1"
        self.pg = conftest.PostgresDb()
        self.srv = conftest.RealServer(root, configure_env={"ORVO_TEST_PG_STORAGE": self.pg.env(
            self.pg.new_database())})
        self.port = conftest.free_port()
        conftest.set_server_settings(self.srv, {"DAVPortHTTP": self.port, "DAVPortHTTPS": conftest.free_port()})
        conftest.add_test_user(self.srv, USER, PASSWORD)
        with open(self.srv.ini) as f:
            ini = f.read().replace("debug = true", "debug = false")
        with open(self.srv.ini, "w") as f:
            f.write(ini)

    def start(self):
        self.srv.start(wait_for=self.port)
        # The mailbox, with its default calendar, is made when it is first opened.
        imap = imaplib.IMAP4("127.0.0.1", self.srv.ports["imap"])
        imap.login(USER, PASSWORD)
        imap.select("INBOX")
        imap.logout()
        c = Conn(self.port)
        _, body = c.req("PROPFIND", "/caldav/%s/calendars/" % USER, PROPFIND_ETAGS, {"Depth": "1",
                        "Content-Type": "application/xml"})
        paths = [p for p in re.findall(r"<(?:\w+:)?href>([^<]+)</", body.decode())
                 if p.rstrip("/").split("/")[-1].isdigit()]
        assert paths, body
        self.calendar = paths[0]
        # The default address book, made with the mailbox.
        _, body = c.req("PROPFIND", "/carddav/%s/contacts/" % USER, PROPFIND_ETAGS, {"Depth": "1",
                        "Content-Type": "application/xml"})
        self.book = [p for p in re.findall(r"<(?:\w+:)?href>([^<]+)</", body.decode())
                     if p.rstrip("/").split("/")[-1].isdigit()][0]

    def stop(self):
        self.srv.stop()
        self.pg.stop()


class Radicale:
    name = "radicale"

    def __init__(self, root, _bin_dir):
        import conftest
        self.port = conftest.free_port()
        self.root = root
        os.makedirs(os.path.join(root, "collections"), exist_ok=True)
        with open(os.path.join(root, "users"), "w") as f:
            f.write("%s:%s\n" % (USER, PASSWORD))
        self.cfg = os.path.join(root, "radicale.conf")
        with open(self.cfg, "w") as f:
            f.write(textwrap.dedent("""\
                [server]
                hosts = 127.0.0.1:{port}
                max_connections = 64
                [auth]
                type = htpasswd
                htpasswd_filename = {root}/users
                htpasswd_encryption = plain
                [storage]
                filesystem_folder = {root}/collections
                [rights]
                type = owner_only
                [logging]
                level = warning
                """).format(port=self.port, root=root))

    def start(self):
        import conftest
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "radicale", "--config", self.cfg],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert conftest.wait_port(self.port, timeout=30)
        self.calendar = "/%s/bench/" % USER
        Conn(self.port).req("MKCALENDAR", self.calendar)
        self.book = "/%s/cards/" % USER
        Conn(self.port).req("MKCOL", self.book, '<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" '
                            'xmlns:a="%s"><d:set><d:prop><d:resourcetype><d:collection/><a:addressbook/>'
                            '</d:resourcetype></d:prop></d:set></d:mkcol>' % CARDDAV,
                            {"Content-Type": "application/xml"})

    def seed(self, n):
        """The events written straight into the collection's folder: Radicale
        takes minutes for 10,000 PUTs, and seeding is not a measure."""
        folder = os.path.join(self.root, "collections", "collection-root", USER, "bench")
        uids = ["ev-%06d" % i for i in range(n)]
        for i, uid in enumerate(uids):
            with open(os.path.join(folder, uid + ".ics"), "w", newline="") as f:
                f.write(event(i, uid))
        return uids

    def seed_cards(self, n):
        """The cards written straight into the book's folder, as the events."""
        folder = os.path.join(self.root, "collections", "collection-root", USER, "cards")
        uids = ["card-%06d" % i for i in range(n)]
        for i, uid in enumerate(uids):
            with open(os.path.join(folder, uid + ".vcf"), "w", newline="") as f:
                f.write(card(i, uid))
        return uids

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def seed(server, n, first=0, conns=8):
    uids = ["ev-%06d" % i for i in range(first, first + n)]

    def work(chunk):
        c = Conn(server.port)
        for i, uid in chunk:
            c.req("PUT", server.calendar + uid + ".ics", event(i, uid), {"Content-Type": "text/calendar"})
    chunks = [list(zip(range(first + k, first + n, conns), uids[k::conns])) for k in range(conns)]
    with ThreadPoolExecutor(conns) as ex:
        list(ex.map(work, chunks))
    return uids


def seed_cards(server, n, conns=8):
    uids = ["card-%06d" % i for i in range(n)]

    def work(chunk):
        c = Conn(server.port)
        for i, uid in chunk:
            c.req("PUT", server.book + uid + ".vcf", card(i, uid), {"Content-Type": "text/vcard"})
    with ThreadPoolExecutor(conns) as ex:
        list(ex.map(work, [list(zip(range(k, n, conns), uids[k::conns])) for k in range(conns)]))
    return uids


def timed(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def vdirsyncer_sync(server, root):
    cfg = os.path.join(root, "vds.conf")
    shutil.rmtree(os.path.join(root, "vds"), ignore_errors=True)
    os.makedirs(os.path.join(root, "vds", "cal"))
    url = "http://127.0.0.1:%d%s" % (server.port, server.calendar)
    with open(cfg, "w") as f:
        f.write(textwrap.dedent("""\
            [general]
            status_path = "{root}/vds/status/"
            [pair p]
            a = "local"
            b = "remote"
            collections = null
            [storage local]
            type = "filesystem"
            path = "{root}/vds/cal/"
            fileext = ".ics"
            [storage remote]
            type = "caldav"
            url = "{url}"
            username = "{user}"
            password = "{password}"
            """).format(root=root, url=url, user=USER, password=PASSWORD))
    t = time.perf_counter()
    subprocess.run(["vdirsyncer", "-c", cfg, "discover"], input="y\n", capture_output=True, text=True, check=True)
    r = subprocess.run(["vdirsyncer", "-c", cfg, "sync"], capture_output=True, text=True)
    took = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError(r.stdout + r.stderr)
    return took


def measure(server, n, root, runs):
    out = {}
    t = time.perf_counter()
    uids = server.seed(n) if hasattr(server, "seed") else seed(server, n)
    out["seed %d events, s" % n] = time.perf_counter() - t
    c = Conn(server.port)
    # One untimed listing first: both servers then answer from a warm state.
    c.req("PROPFIND", server.calendar, PROPFIND_ETAGS, {"Depth": "1", "Content-Type": "application/xml"})
    out["PROPFIND Depth 1, ms"] = 1000 * timed(lambda: c.req(
        "PROPFIND", server.calendar, PROPFIND_ETAGS, {"Depth": "1", "Content-Type": "application/xml"}), runs)
    out["calendar-query over a month, ms"] = 1000 * timed(lambda: c.req(
        "REPORT", server.calendar, QUERY_MONTH, {"Depth": "1", "Content-Type": "application/xml"}), runs)
    out["calendar-query of all events with data, ms"] = 1000 * timed(lambda: c.req(
        "REPORT", server.calendar, QUERY_ALL, {"Depth": "1", "Content-Type": "application/xml"}), runs)
    hrefs = [server.calendar + u + ".ics" for u in uids[:: max(1, n // 100)][:100]]
    out["calendar-multiget of 100, ms"] = 1000 * timed(lambda: c.req(
        "REPORT", server.calendar, multiget(hrefs), {"Depth": "1", "Content-Type": "application/xml"}), runs)
    t = time.perf_counter()
    for i in range(1000):
        uid = "put-%s" % uuid.uuid4().hex
        c.req("PUT", server.calendar + uid + ".ics", event(n + i, uid), {"Content-Type": "text/calendar"})
    out["PUT of 1,000 events (one connection), s"] = time.perf_counter() - t
    out["vdirsyncer full sync, s"] = vdirsyncer_sync(server, root)
    return out


def measure_cards(server, n, runs):
    out = {}
    t = time.perf_counter()
    uids = server.seed_cards(n) if hasattr(server, "seed_cards") else seed_cards(server, n)
    out["seed %d cards, s" % n] = time.perf_counter() - t
    c = Conn(server.port)
    xml = {"Depth": "1", "Content-Type": "application/xml"}
    c.req("PROPFIND", server.book, PROPFIND_ETAGS, xml)
    out["PROPFIND Depth 1 of the book, ms"] = 1000 * timed(lambda: c.req(
        "PROPFIND", server.book, PROPFIND_ETAGS, xml), runs)
    hrefs = [server.book + u + ".vcf" for u in uids[:: max(1, n // 100)][:100]]
    out["addressbook-multiget of 100, ms"] = 1000 * timed(lambda: c.req(
        "REPORT", server.book, card_multiget(hrefs), xml), runs)
    out["addressbook-query of all cards with data, ms"] = 1000 * timed(lambda: c.req(
        "REPORT", server.book, CARD_QUERY_ALL, xml), runs)
    out["addressbook-query of a name, ms"] = 1000 * timed(lambda: c.req(
        "REPORT", server.book, CARD_QUERY_NAME, xml), runs)
    t = time.perf_counter()
    for i in range(200):
        uid = "put-%s" % uuid.uuid4().hex
        c.req("PUT", server.book + uid + ".vcf", card(n + i, uid), {"Content-Type": "text/vcard"})
    out["PUT of 200 cards (one connection), s"] = time.perf_counter() - t
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, nargs="*", default=[1000, 10000])
    ap.add_argument("--cards", type=int, nargs="*", default=[1000],
                    help="the sizes of the address book of the CardDAV measures")
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build-it", "src"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", choices=["orvo", "radicale"])
    ap.add_argument("--before-bin-dir", help="a second orvo build, measured first in the same run (\"orvo before\")")
    ap.add_argument("--server-cpus", type=cpu_list, help="CPUs of the servers and their PostgreSQL, as taskset -c "
                    "lists them (0-2)")
    ap.add_argument("--client-cpus", type=cpu_list, help="CPUs of the measuring clients (3-4)")
    ap.add_argument("--rounds", type=int, default=1, help="runs of the whole set, the servers one after the other "
                    "in each; the tables give the median of each measure")
    args = ap.parse_args()
    runs = [("orvo", Orvo, args.bin_dir), ("radicale", Radicale, None)]
    if args.before_bin_dir:
        runs.insert(0, ("orvo before", Orvo, args.before_bin_dir))
    args.client_cpus = args.client_cpus or os.sched_getaffinity(0)
    os.sched_setaffinity(0, args.client_cpus)
    results = {}
    for what, sizes in (("events in one calendar", args.events), ("cards in one address book", args.cards)):
        for n in sizes:
            rounds = []
            for _ in range(args.rounds):
                got = {}
                for name, kind, bin_dir in runs:
                    if args.only and kind.name != args.only:
                        continue
                    root = tempfile.mkdtemp(prefix="dav-bench-")
                    server = start_pinned(kind, root, os.path.abspath(bin_dir or args.bin_dir), args)
                    try:
                        got[name] = (measure(server, n, root, args.runs) if what.startswith("events")
                                     else measure_cards(server, n, args.runs))
                    finally:
                        server.stop()
                        if not os.environ.get("KEEP"):
                            shutil.rmtree(root, ignore_errors=True)
                rounds.append(got)
                if args.rounds > 1:
                    print("round %d: %s" % (len(rounds), got))
            for name in rounds[0]:
                results[(what, n, name)] = {k: statistics.median(r[name][k] for r in rounds)
                                            for k in rounds[0][name]}
            print_table({(m, c): v for (w, m, c), v in results.items() if w == what}, n,
                        bool(args.before_bin_dir), what)


def cpu_list(text):
    """The CPUs of a taskset -c list ("0-2,5")."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def start_pinned(kind, root, bin_dir, args):
    """The server started with its processes (and its PostgreSQL's) on the
    servers' CPUs, which they inherit from this thread; the thread goes back
    to the clients' CPUs after."""
    if args.server_cpus:
        os.sched_setaffinity(0, args.server_cpus)
    try:
        server = kind(root, bin_dir)
        server.start()
    finally:
        if args.server_cpus:
            os.sched_setaffinity(0, args.client_cpus)
    return server


def print_table(results, n, before, what):
    print("\n%d %s\n" % (n, what))
    cols = (["orvo before"] if before else []) + ["orvo", "radicale"]
    print("| measure | %s | Radicale / orvo |" % " | ".join(c if c != "radicale" else "Radicale" for c in cols))
    print("|---|%s---|" % ("---|" * len(cols)))
    keys = next(iter(v for (m, _), v in results.items() if m == n)).keys()
    for k in keys:
        vals = [results.get((n, c), {}).get(k) for c in cols]
        o, r = vals[-2], vals[-1]
        ratio = "%.1f" % (r / o) if o and r else "-"
        print("| %s | %s | %s |" % (k, " | ".join("%.1f" % v if v else "-" for v in vals), ratio))
    sys.stdout.flush()

if __name__ == "__main__":
    main()
