"""Calendar reads with their data (calendar-query, calendar-multiget) on the
PostgreSQL storage: each object with its own attendees while another client
writes, across a restart of the database, and beside a client that stops
reading its answer; address-book reports alike from two clients at once and
across a restart."""
import base64
import http.client
import re
import socket
import threading
import time
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone

import pytest

from conftest import PostgresDb, start_dav_server
from test_dav_clients import PASSWORD, USER, Receiver, event

CALDAV = "urn:ietf:params:xml:ns:caldav"
QUERY_ALL = ('<c:calendar-query xmlns:d="DAV:" xmlns:c="%s"><d:prop><d:getetag/><c:calendar-data/></d:prop>'
             '<c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/></c:comp-filter></c:filter>'
             '</c:calendar-query>' % CALDAV)


def multiget(hrefs):
    return ('<c:calendar-multiget xmlns:d="DAV:" xmlns:c="%s"><d:prop><d:getetag/><c:calendar-data/></d:prop>%s'
            '</c:calendar-multiget>' % (CALDAV, "".join("<d:href>%s</d:href>" % h for h in hrefs)))


@pytest.fixture
def own_pg():
    """A PostgreSQL of this test alone: it is stopped and started."""
    db = PostgresDb()
    yield db
    db.stop()


@pytest.fixture
def dav(tmpdir_path, own_pg):
    receiver = Receiver()
    srv = start_dav_server(tmpdir_path, own_pg.env(own_pg.new_database()), [USER], PASSWORD,
                           "127.0.0.1:%d" % receiver.port)
    srv.pg = own_pg
    yield srv
    assert srv.stop() == 0, srv.output()
    receiver.stop()


class Conn:
    def __init__(self, srv):
        self.c = http.client.HTTPConnection("127.0.0.1", srv.dav, timeout=30)
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()

    def __call__(self, method, path, body=None, **headers):
        h = {"Authorization": self.auth}
        h.update({k.replace("_", "-"): v for k, v in headers.items()})
        self.c.request(method, path, body=body.encode() if body else None, headers=h)
        r = self.c.getresponse()
        return r.status, r.read().decode()

    def report(self, path, body):
        return self("REPORT", path, body, Depth="1", Content_Type="application/xml")


def calendar_of(c):
    status, body = c("PROPFIND", "/caldav/%s/calendars/" % USER, '<propfind xmlns="DAV:"><prop><resourcetype/>'
                     '</prop></propfind>', Depth="1", Content_Type="application/xml")
    assert status == 207, body
    return [h for h in re.findall(r"<href>([^<]+)</href>", body) if h.rstrip("/").split("/")[-1].isdigit()][0]


def objects(body):
    """{UID: sorted attendee addresses} of a multistatus with calendar data."""
    out = {}
    for resp in ET.fromstring(body).iter("{DAV:}response"):
        data = resp.findtext(".//{%s}calendar-data" % CALDAV)
        assert data, ET.tostring(resp)
        lines = data.replace("\r\n ", "").split("\r\n")
        uid = [ln[4:] for ln in lines if ln.startswith("UID:")][0]
        assert uid not in out, uid
        out[uid] = sorted(ln.rsplit("mailto:", 1)[1] for ln in lines if ln.startswith("ATTENDEE"))
    return out


def attendees_of(i):
    """The attendees written on event i: none, one or three, all elsewhere."""
    return sorted("a%d-%d@elsewhere.test" % (i, k) for k in range(i % 3 if i % 3 < 2 else 3))


START = datetime(2027, 2, 1, tzinfo=timezone.utc)


def put_event(c, cal, i):
    status, body = c("PUT", "%sr-%03d.ics" % (cal, i), event("r-%03d" % i, START + timedelta(hours=5 * i),
                     attendees=attendees_of(i)), Content_Type="text/calendar")
    assert status in (201, 204), body


def restart_database(dav, path, report):
    """Stops the database (the report on path fails meanwhile), starts it and
    answers the report's body once it succeeds again."""
    dav.pg.stop_server()
    status, _ = Conn(dav).report(path, report)
    assert status >= 500
    dav.pg.start_server()
    deadline = time.time() + 30
    while True:
        status, body = Conn(dav).report(path, report)
        if status == 207 or time.time() > deadline:
            break
        time.sleep(0.5)
    assert status == 207, body
    return body


def test_reads_with_data_carry_each_objects_own_attendees_while_another_client_writes(dav):
    reader, writer = Conn(dav), Conn(dav)
    cal = calendar_of(reader)
    n = 40
    done = threading.Event()
    failures = []

    def write():
        try:
            for i in range(n):
                put_event(writer, cal, i)
        except Exception as e:  # noqa: BLE001 - reported by the reader's thread
            failures.append(e)
        finally:
            done.set()

    t = threading.Thread(target=write)
    t.start()
    rounds = 0
    while not done.is_set() or rounds < 2:
        rounds += 1
        status, body = reader.report(cal, QUERY_ALL)
        assert status == 207, body
        seen = objects(body)
        for uid, att in seen.items():
            assert att == attendees_of(int(uid[2:])), (uid, att)
        if seen:
            status, body = reader.report(cal, multiget(["%s%s.ics" % (cal, u) for u in sorted(seen)[::-1]]))
            assert status == 207, body
            assert objects(body) == {u: seen[u] for u in seen}
    t.join()
    assert not failures, failures
    status, body = reader.report(cal, QUERY_ALL)
    assert objects(body) == {"r-%03d" % i: attendees_of(i) for i in range(n)}


def test_reads_with_data_after_a_database_restart_and_beside_a_stalled_reader(dav):
    c = Conn(dav)
    cal = calendar_of(c)
    for i in range(30):
        put_event(c, cal, i)
    want = {"r-%03d" % i: attendees_of(i) for i in range(30)}
    hrefs = ["%sr-%03d.ics" % (cal, i) for i in range(0, 30, 3)]

    assert objects(restart_database(dav, cal, QUERY_ALL)) == want
    status, body = c.report(cal, multiget(hrefs))
    assert status == 207, body
    assert objects(body) == {u: want[u] for u in ("r-%03d" % i for i in range(0, 30, 3))}

    # A client that sends its query, with a receive window of its own kept
    # small, and reads nothing: the others are answered meanwhile.
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", dav.dav))
    auth = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    body = multiget(hrefs * 40).encode()
    stalled.sendall(("REPORT %s HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\nDepth: 1\r\n"
                     "Content-Type: application/xml\r\nContent-Length: %d\r\n\r\n" % (cal, auth, len(body))).encode()
                    + body)
    time.sleep(1)
    t = time.time()
    status, body = Conn(dav).report(cal, QUERY_ALL)
    assert status == 207 and objects(body) == want
    put_event(Conn(dav), cal, 30)
    assert time.time() - t < 10
    stalled.close()
    status, body = c.report(cal, QUERY_ALL)
    assert status == 207 and len(objects(body)) == 31


CARDDAV = "urn:ietf:params:xml:ns:carddav"
CARD_PROPS = "<d:prop><d:getetag/><a:address-data/></d:prop>"


def card_multiget(hrefs):
    return ('<a:addressbook-multiget xmlns:d="DAV:" xmlns:a="%s">%s%s</a:addressbook-multiget>'
            % (CARDDAV, CARD_PROPS, "".join("<d:href>%s</d:href>" % h for h in hrefs)))


CARD_QUERY = ('<a:addressbook-query xmlns:d="DAV:" xmlns:a="%s">%s<a:filter><a:prop-filter name="FN">'
              '<a:text-match match-type="contains">7</a:text-match></a:prop-filter></a:filter>'
              '</a:addressbook-query>' % (CARDDAV, CARD_PROPS))


def test_card_reports_alike_from_two_clients_at_once_and_after_a_database_restart(dav):
    c = Conn(dav)
    status, body = c("PROPFIND", "/carddav/%s/contacts/" % USER, '<propfind xmlns="DAV:"><prop><resourcetype/>'
                     '</prop></propfind>', Depth="1", Content_Type="application/xml")
    assert status == 207, body
    book = [h for h in re.findall(r"<href>([^<]+)</href>", body) if h.rstrip("/").split("/")[-1].isdigit()][0]
    n = 150
    for i in range(n):
        status, body = c("PUT", "%sc%03d.vcf" % (book, i), "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c%03d\r\n"
                         "FN:Card %d\r\nEMAIL:c%d@example.org\r\nEND:VCARD\r\n" % (i, i, i),
                         Content_Type="text/vcard")
        assert status in (201, 204), body
    hrefs = ["%sc%03d.vcf" % (book, i) for i in range(0, n, 3)] + ["%sc%03d.vcf" % (book, i) for i in range(1, n, 3)]
    hrefs = hrefs[:98] + [book + "missing.vcf", "/carddav/%s/contacts/global/nobody@example.org" % USER]
    assert len(hrefs) == 100

    def answers(conn):
        status, mg = conn.report(book, card_multiget(hrefs))
        assert status == 207, mg
        status, q = conn.report(book, CARD_QUERY)
        assert status == 207, q
        return mg, q

    want = answers(c)
    assert want[0].count("FN:Card ") == 98 and want[0].count("404") >= 2, want[0][:500]
    assert want[1].count("FN:Card ") == sum("7" in str(i) for i in range(n)), want[1][:500]

    failures = []

    def read():
        try:
            conn = Conn(dav)
            for _ in range(5):
                assert answers(conn) == want
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
    threads = [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures

    restart_database(dav, book, CARD_QUERY)
    assert answers(Conn(dav)) == want
    assert answers(c) == want
