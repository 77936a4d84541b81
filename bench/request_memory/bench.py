#!/usr/bin/python3
"""Server memory per HTTP request: the peak resident size orvo_server reaches while it answers large
console forms and DAV multigets, against the size of their bodies. Run by hand; see README.md."""
import argparse
import base64
import os
import re
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

USER, PASSWORD = "alice@example.org", "alice-pw"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file
MB = 1_000_000


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1))


def exchange(port, data, timeout=600):
    """Sends one request (Connection: close) and reads the whole answer; its status line."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        answer = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            answer += chunk
    return answer.split(b"\r\n", 1)[0].decode("latin-1"), answer


def request(method, path, body, headers):
    head = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1", "Connection: close",
            "Content-Length: %d" % len(body)] + ["%s: %s" % kv for kv in headers.items()]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class Server:
    """A fresh orvo_server with its domain in the test PostgreSQL, DAV and console on loopback."""

    def __init__(self, conftest, pg, root):
        self.srv = conftest.start_dav_server(root, pg.env(pg.new_database()), [USER], PASSWORD, "")
        with open(self.srv.ini) as f:
            self.console = int(re.search(r"^httpPort = (\d+)$", f.read(), re.M).group(1))
        assert conftest.wait_port(self.console, timeout=30)
        self.pid = self.srv.proc.pid
        status, answer = exchange(self.console, request("POST", "/login", (
            "username=admin&password=%s" % ADMIN_PASSWORD).encode(), {
                "Content-Type": "application/x-www-form-urlencoded"}))
        self.cookie = re.search(rb"Set-Cookie: ([^;\r\n]+)", answer, re.I).group(1).decode()
        _, page = exchange(self.console, request("GET", "/ctl", b"", {"Cookie": self.cookie}))
        meta = next(m for m in re.findall(rb"<meta[^>]*>", page) if b'name="csrf-token"' in m)
        self.token = re.search(rb'content="([0-9A-Fa-f]+)"', meta).group(1).decode()
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        _, listing = exchange(self.srv.dav, request("PROPFIND", "/caldav/%s/calendars/" % USER,
                                                    b'<propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>',
                                                    {"Authorization": self.auth, "Depth": "1",
                                                     "Content-Type": "application/xml"}))
        hrefs = re.findall(rb"<href>([^<]+/)</href>", listing.replace(b"D:href", b"href"))
        self.calendar = next(h.decode() for h in hrefs if h.decode().rstrip("/") != "/caldav/%s/calendars" % USER)

    def stop(self):
        self.srv.stop()


def console_form(srv, field_bytes, token=True):
    body = ("csrf_token=%s&action=main&note=" % (srv.token if token else "0" * 64)).encode() + b"x" * field_bytes
    return request("POST", "/ctl", body, {"Cookie": srv.cookie, "Content-Type": "application/x-www-form-urlencoded"})


def seed(srv, n, conns=8):
    """n one-hour events e0.ics ... in the user's calendar, PUT over conns keep-alive connections."""
    import http.client

    def work(part):
        c = http.client.HTTPConnection("127.0.0.1", srv.srv.dav, timeout=60)
        for i in part:
            body = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:e%d\r\n"
                    "DTSTAMP:20261201T000000Z\r\nDTSTART:20270101T%02d0000Z\r\nDURATION:PT1H\r\n"
                    "SUMMARY:Meeting %d about the budget\r\nDESCRIPTION:Agenda item %d\\, minutes and follow-up"
                    "\r\nLOCATION:Room %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (i, i % 24, i, i, i % 40))
            c.request("PUT", "%se%d.ics" % (srv.calendar, i), body=body.encode(),
                      headers={"Authorization": srv.auth, "Content-Type": "text/calendar"})
            r = c.getresponse()
            r.read()
            assert r.status == 201, r.status
        c.close()
    threads = [threading.Thread(target=work, args=(range(k, n, conns),)) for k in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def stored_multiget(srv, n):
    seed(srv, n)
    return multiget(srv, n, "e%d.ics")


def multiget(srv, n, name="missing-%07d.ics"):
    hrefs = "".join(("<d:href>%s" + name + "</d:href>") % (srv.calendar, i) for i in range(n))
    body = ('<?xml version="1.0" encoding="utf-8"?><c:calendar-multiget xmlns:d="DAV:" '
            'xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>%s'
            '</c:calendar-multiget>' % hrefs).encode()
    return request("REPORT", srv.calendar, body, {"Authorization": srv.auth, "Depth": "1",
                                                  "Content-Type": "application/xml"})


def propfind(srv, n):
    body = ('<propfind xmlns="DAV:"><prop>%s</prop></propfind>' % ("<a/>" * n)).encode()
    return request("PROPFIND", srv.calendar, body, {"Authorization": srv.auth, "Depth": "0",
                                                    "Content-Type": "application/xml"})


CASES = [
    # (name, listener, builder(srv) -> request bytes, requests at once)
    ("console: one field of 1 MiB", "console", lambda s: console_form(s, 1 << 20), 1),
    ("console: one field of 9.5 MB", "console", lambda s: console_form(s, 9_500_000), 1),
    ("console: one field of 9.5 MB, 8 at once", "console", lambda s: console_form(s, 9_500_000), 8),
    ("console: 9.5 MB field, wrong token", "console", lambda s: console_form(s, 9_500_000, token=False), 1),
    ("DAV: multiget of 1,000 hrefs", "dav", lambda s: multiget(s, 1000), 1),
    ("DAV: multiget of 10,000 hrefs", "dav", lambda s: multiget(s, 10000), 1),
    ("DAV: multiget of 2,000 stored events", "dav", lambda s: stored_multiget(s, 2000), 1),
    ("DAV: multiget of 95,000 hrefs", "dav", lambda s: multiget(s, 95000), 1),
    ("DAV: multiget of 95,000 hrefs, 4 at once", "dav", lambda s: multiget(s, 95000), 4),
    ("DAV: PROPFIND of 199,000 properties", "dav", lambda s: propfind(s, 199000), 1),
]


def measure(conftest, pg, case):
    """(status, body MB per request, peak growth MB, MB still held 2 s after) on a fresh server."""
    name, listener, build, at_once = case
    with tempfile.TemporaryDirectory(prefix="orvo-bench-mem-") as root:
        srv = Server(conftest, pg, root)
        try:
            port = srv.console if listener == "console" else srv.srv.dav
            data = build(srv)
            time.sleep(0.5)
            before = status_kib(srv.pid, "VmRSS")
            with open("/proc/%d/clear_refs" % srv.pid, "w") as f:
                f.write("5")  # the peak starts again from the size now
            statuses = [None] * at_once

            def one(i):
                statuses[i] = exchange(port, data)[0]
            threads = [threading.Thread(target=one, args=(i,)) for i in range(at_once)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            peak = status_kib(srv.pid, "VmHWM")
            time.sleep(2)
            after = status_kib(srv.pid, "VmRSS")
        finally:
            srv.stop()
    body = (len(data) - data.index(b"\r\n\r\n") - 4) / MB
    return statuses[0].split(" ", 2)[1], body, (peak - before) * 1024 / MB, (after - before) * 1024 / MB


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin-dir", default=os.path.join(HERE, "..", "..", "build-it", "src"))
    ap.add_argument("--before-bin-dir", help="a second build, measured first as \"before\"")
    ap.add_argument("--only", help="run the cases whose name contains this text")
    args = ap.parse_args()
    import conftest
    builds = ([("before", args.before_bin_dir)] if args.before_bin_dir else []) + [("now", args.bin_dir)]
    cases = [c for c in CASES if not args.only or args.only in c[0]]
    results = {}
    for label, bin_dir in builds:
        conftest.BIN_DIR = os.path.abspath(bin_dir)
        pg = conftest.PostgresDb()
        try:
            for case in cases:
                results[(label, case[0])] = measure(conftest, pg, case)
                print(label, case[0], results[(label, case[0])], file=sys.stderr)
        finally:
            pg.stop()
    print("| request | body, MB | " + " | ".join(
        "%s: status, peak growth MB (x body), held after MB" % label for label, _ in builds) + " |")
    print("|---|---|" + "---|" * len(builds))
    for case in cases:
        cells = []
        body = None
        for label, _ in builds:
            status, body, peak, after = results[(label, case[0])]
            total = body * case[3]
            cells.append("%s, %.0f (%.1fx), %.0f" % (status, peak, peak / total if total else 0, after))
        print("| %s | %.1f | %s |" % (case[0], body * case[3], " | ".join(cells)))


if __name__ == "__main__":
    main()
