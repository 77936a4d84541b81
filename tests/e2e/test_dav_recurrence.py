"""CalDAV calendar-query time ranges over recurring events, on each SQL mail
storage that keeps calendars: raw REPORTs over HTTP against orvo_server on
loopback, answered with the events that have an instance in the range (its
rule's COUNT and UNTIL, EXDATE, RDATE, instances moved by RECURRENCE-ID,
all-day and floating times, TZID with a change of clock), and with the data
of each one shown."""
import base64
import http.client
import imaplib
import xml.etree.ElementTree as ET
from datetime import datetime, timedelta, timezone

import pytest

from conftest import RealServer, add_test_user, free_port, set_server_settings, wait_port

USER, PASSWORD = "alice@example.org", "pw-Alice-1"
CALDAV = "urn:ietf:params:xml:ns:caldav"
UTC = timezone.utc


@pytest.fixture(params=["pg", "crdb"], scope="module")
def dav(request, postgres, tmp_path_factory, monkeypatch_module):
    """The server on a domain of that storage, floating times read in UTC,
    with the table's events written into the user's default calendar."""
    name = postgres.new_database()
    env = {"pg": "ORVO_TEST_PG_STORAGE", "crdb": "ORVO_TEST_COCKROACH_STORAGE"}[request.param]
    if request.param == "crdb":
        postgres.psql("alter database %s set default_transaction_isolation to 'serializable'" % name)
    monkeypatch_module.setenv("TZ", "UTC")
    srv = RealServer(str(tmp_path_factory.mktemp("dav-" + request.param)),
                     configure_env={env: postgres.env(name)})
    srv.dav = free_port()
    set_server_settings(srv, {"DAVPortHTTP": srv.dav, "DAVPortHTTPS": free_port()})
    add_test_user(srv, USER, PASSWORD)
    srv.start(wait_for=srv.dav)
    assert wait_port(srv.ports["imap"], timeout=30), srv.output()
    # The mailbox gets its default calendar when it is first opened.
    imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
    imap.login(USER, PASSWORD)
    imap.select("INBOX")
    imap.logout()
    srv.http = http.client.HTTPConnection("127.0.0.1", srv.dav, timeout=60)
    status, body = request_(srv, "PROPFIND", "/caldav/%s/calendars/" % USER,
                            '<propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>', {"Depth": "1"})
    assert status == 207, body
    srv.cal = next(r.findtext("{DAV:}href") for r in ET.fromstring(body).iter("{DAV:}response")
                   if r.find(".//{%s}calendar" % CALDAV) is not None)
    bodies = [(uid, ics(uid, lines)) for uid, (lines, _) in EVENTS.items()]
    bodies += [(uid, todo(uid, lines)) for uid, lines in TODOS.items()]
    for uid, text in bodies:
        status, body = request_(srv, "PUT", srv.cal + uid + ".ics", text, {"Content-Type": "text/calendar"})
        assert status == 201, (uid, body)
    yield srv
    srv.http.close()
    assert srv.stop() == 0, srv.output()


@pytest.fixture(scope="module")
def monkeypatch_module():
    mp = pytest.MonkeyPatch()
    yield mp
    mp.undo()


def request_(srv, method, path, body, headers):
    h = {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode(),
         "Content-Type": "application/xml"}
    h.update(headers)
    srv.http.request(method, path, body=body.encode(), headers=h)
    r = srv.http.getresponse()
    return r.status, r.read().decode()


def ics(uid, lines):
    """lines: the master VEVENT's own lines, then "--" (or "<<") and those of
    each further component (an overridden instance, a VTIMEZONE) put after
    it (before it)."""
    parts = [("", [])]
    for line in lines:
        if line in ("--", "<<"):
            parts.append((line, []))
        else:
            parts[-1][1].append(line)
    before, after = [], []
    for mark, extra in parts[1:]:
        if not extra[0].startswith("BEGIN:"):
            extra = ["BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20261201T000000Z"] + extra + ["END:VEVENT"]
        (before if mark == "<<" else after).extend(extra)
    out = (["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN"] + before
           + ["BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20261201T000000Z", "SUMMARY:event " + uid] + parts[0][1]
           + ["END:VEVENT"] + after)
    return "\r\n".join(out + ["END:VCALENDAR"]) + "\r\n"


def todo(uid, lines):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VTODO", "UID:" + uid,
                      "DTSTAMP:20261201T000000Z", "SUMMARY:to-do " + uid] + lines
                     + ["END:VTODO", "END:VCALENDAR"]) + "\r\n"


def at(text):
    return datetime.strptime(text, "%Y%m%dT%H%M%SZ").replace(tzinfo=UTC)


def every(first, step, n, length=timedelta(hours=1)):
    """n instances from first, step apart, each length long: [(start, end)]."""
    return [(first + k * step, first + k * step + length) for k in range(n)]


DAY, WEEK, HOUR = timedelta(days=1), timedelta(weeks=1), timedelta(hours=1)
NEW_YORK = ["BEGIN:VTIMEZONE", "TZID:America/New_York",
            "BEGIN:STANDARD", "DTSTART:20071104T020000", "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU",
            "TZOFFSETFROM:-0400", "TZOFFSETTO:-0500", "END:STANDARD",
            "BEGIN:DAYLIGHT", "DTSTART:20070311T020000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
            "TZOFFSETFROM:-0500", "TZOFFSETTO:-0400", "END:DAYLIGHT", "END:VTIMEZONE"]

# uid: (the event's lines, its instances in UTC as the server should see them).
EVENTS = {
    "single": (["DTSTART:20270310T120000Z", "DTEND:20270310T130000Z"], every(at("20270310T120000Z"), DAY, 1)),
    "count": (["DTSTART:20270301T100000Z", "DTEND:20270301T110000Z", "RRULE:FREQ=DAILY;COUNT=5"],
              every(at("20270301T100000Z"), DAY, 5)),
    "until": (["DTSTART:20270301T120000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;UNTIL=20270307T120000Z"],
              every(at("20270301T120000Z"), DAY, 7)),
    "exdate": (["DTSTART:20270308T090000Z", "DTEND:20270308T100000Z", "RRULE:FREQ=DAILY;COUNT=5",
                "EXDATE:20270310T090000Z"],
               [i for i in every(at("20270308T090000Z"), DAY, 5) if i[0] != at("20270310T090000Z")]),
    "rdate-in": (["DTSTART:20270201T090000Z", "DTEND:20270201T100000Z", "RDATE:20270310T150000Z"],
                 [(at("20270201T090000Z"), at("20270201T100000Z")), (at("20270310T150000Z"), at("20270310T160000Z"))]),
    "rdate-out": (["DTSTART:20270201T090000Z", "DTEND:20270201T100000Z", "RDATE:20270420T090000Z"],
                  [(at("20270201T090000Z"), at("20270201T100000Z")), (at("20270420T090000Z"), at("20270420T100000Z"))]),
    # The third Monday of four moves to 10 March.
    "moved-in": (["DTSTART:20270104T100000Z", "DTEND:20270104T110000Z", "RRULE:FREQ=WEEKLY;COUNT=4", "--",
                  "RECURRENCE-ID:20270118T100000Z", "DTSTART:20270310T130000Z", "DTEND:20270310T140000Z"],
                 [i for i in every(at("20270104T100000Z"), WEEK, 4) if i[0] != at("20270118T100000Z")]
                 + [(at("20270310T130000Z"), at("20270310T140000Z"))]),
    # The instance of 10 March moves to the 25th.
    "moved-out": (["DTSTART:20270303T080000Z", "DTEND:20270303T090000Z", "RRULE:FREQ=WEEKLY;COUNT=3", "--",
                   "RECURRENCE-ID:20270310T080000Z", "DTSTART:20270325T080000Z", "DTEND:20270325T090000Z"],
                  [(at("20270303T080000Z"), at("20270303T090000Z")), (at("20270317T080000Z"), at("20270317T090000Z")),
                   (at("20270325T080000Z"), at("20270325T090000Z"))]),
    # The first instance moves to before the series' start.
    "moved-earlier": (["DTSTART:20270315T080000Z", "DTEND:20270315T090000Z", "RRULE:FREQ=DAILY;COUNT=3", "--",
                       "RECURRENCE-ID:20270315T080000Z", "DTSTART:20270310T100000Z", "DTEND:20270310T110000Z"],
                      [(at("20270310T100000Z"), at("20270310T110000Z"))]
                      + every(at("20270316T080000Z"), DAY, 2)),
    # Written with the overridden instance, moved from 2 to 17 March, first.
    "moved-listed-first": (["DTSTART:20270301T140000Z", "DTEND:20270301T150000Z", "RRULE:FREQ=DAILY;COUNT=3", "<<",
                            "RECURRENCE-ID:20270302T140000Z", "DTSTART:20270317T140000Z", "DTEND:20270317T150000Z"],
                           [(at("20270301T140000Z"), at("20270301T150000Z")),
                            (at("20270303T140000Z"), at("20270303T150000Z")),
                            (at("20270317T140000Z"), at("20270317T150000Z"))]),
    "all-day": (["DTSTART;VALUE=DATE:20270303", "DTEND;VALUE=DATE:20270304", "RRULE:FREQ=WEEKLY;COUNT=2"],
                every(at("20270303T000000Z"), WEEK, 2, DAY)),
    # Floating: read in the server's zone, UTC here.
    "floating": (["DTSTART:20270308T090000", "DURATION:PT1H", "RRULE:FREQ=DAILY;COUNT=2"],
                 every(at("20270308T090000Z"), DAY, 2)),
    # 20:00 in New York, daily across the change to summer time on 14 March.
    "new-york": (["DTSTART;TZID=America/New_York:20270313T200000", "DTEND;TZID=America/New_York:20270313T210000",
                  "RRULE:FREQ=DAILY;COUNT=3", "--"] + NEW_YORK,
                 [(at("20270314T010000Z"), at("20270314T020000Z")), (at("20270315T000000Z"), at("20270315T010000Z")),
                  (at("20270316T000000Z"), at("20270316T010000Z"))]),
    "endless": (["DTSTART:20270106T070000Z", "DTEND:20270106T080000Z", "RRULE:FREQ=WEEKLY"],
                every(at("20270106T070000Z"), WEEK, 60)),
}

RANGES = [
    # (what, start, end): either bound may be open
    ("1 March", "20270301T000000Z", "20270302T000000Z"),
    ("2 March", "20270302T000000Z", "20270303T000000Z"),
    ("10 March", "20270310T000000Z", "20270311T000000Z"),
    ("17 March", "20270317T000000Z", "20270318T000000Z"),
    ("New York's first summer evening", "20270315T000000Z", "20270315T003000Z"),
    ("the first days of January", "20270101T000000Z", "20270105T000000Z"),
    ("from 19 March on", "20270319T000000Z", None),
    ("until 5 January", None, "20270105T000000Z"),
    ("the morning of 9 March", "20270309T080000Z", "20270309T093000Z"),
]


# uid: the to-do's times.
TODOS = {
    "todo-due": ["DUE:20270310T120000Z"],
    "todo-start-due": ["DTSTART:20270305T090000Z", "DUE:20270312T090000Z"],
    "todo-start-duration": ["DTSTART:20270320T090000Z", "DURATION:PT2H"],
    "todo-start": ["DTSTART:20270310T180000Z"],
    "todo-completed": ["COMPLETED:20270302T100000Z"],
    "todo-created": ["CREATED:20270315T000000Z"],
    "todo-none": [],
}
TODO_RANGES = [
    # (what, start, end, the to-dos found)
    ("10 March", "20270310T000000Z", "20270311T000000Z", ["due", "none", "start", "start-due"]),
    ("20 March", "20270320T000000Z", "20270321T000000Z", ["created", "none", "start-duration"]),
    ("2 March", "20270302T000000Z", "20270303T000000Z", ["completed", "none"]),
]


def expected(start, end):
    lo = at(start) if start else datetime.min.replace(tzinfo=UTC)
    hi = at(end) if end else datetime.max.replace(tzinfo=UTC)
    return sorted(uid + ".ics" for uid, (_, instances) in EVENTS.items()
                  if any(s < hi and e > lo for s, e in instances))


def query(srv, start, end, data, comp="VEVENT"):
    """The names of the objects a time-range query of comp answers, and the
    calendar-data of each."""
    bounds = "".join(' %s="%s"' % (k, v) for k, v in (("start", start), ("end", end)) if v)
    prop = "<d:getetag/>" + ("<c:calendar-data/>" if data else "")
    body = ('<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="%s">'
            '<d:prop>%s</d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="%s">'
            '<c:time-range%s/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>'
            % (CALDAV, prop, comp, bounds))
    status, text = request_(srv, "REPORT", srv.cal, body, {"Depth": "1"})
    assert status == 207, text
    out = {}
    for r in ET.fromstring(text).iter("{DAV:}response"):
        assert r.findtext(".//{DAV:}status").split()[1] == "200", text
        out[r.findtext("{DAV:}href").rsplit("/", 1)[1]] = r.findtext(".//{%s}calendar-data" % CALDAV)
    return out


@pytest.mark.parametrize("what,start,end", RANGES, ids=[r[0] for r in RANGES])
def test_time_range_answers_the_events_with_an_instance_in_it(dav, what, start, end):
    want = expected(start, end)
    assert want, "a range that finds nothing shows little"
    for data in (False, True):
        got = query(dav, start, end, data)
        assert sorted(got) == want, (what, data)
        if data:
            for name, text in got.items():
                assert "UID:" + name[:-4] in text.replace("\r\n ", ""), text


def test_a_query_without_range_shows_every_event_with_its_data(dav):
    body = ('<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="%s">'
            '<d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR">'
            '<c:comp-filter name="VEVENT"/></c:comp-filter></c:filter></c:calendar-query>' % CALDAV)
    status, text = request_(dav, "REPORT", dav.cal, body, {"Depth": "1"})
    assert status == 207, text
    got = {r.findtext("{DAV:}href").rsplit("/", 1)[1]: r.findtext(".//{%s}calendar-data" % CALDAV)
           for r in ET.fromstring(text).iter("{DAV:}response")}
    assert sorted(got) == sorted(uid + ".ics" for uid in EVENTS)
    moved = got["moved-out.ics"].replace("\r\n ", "")
    assert moved.count("BEGIN:VEVENT") == 2 and "RECURRENCE-ID:20270310T080000Z" in moved, moved


@pytest.mark.parametrize("what,start,end,found", TODO_RANGES, ids=[r[0] for r in TODO_RANGES])
def test_time_range_of_to_dos_reads_their_own_times(dav, what, start, end, found):
    assert sorted(query(dav, start, end, False, "VTODO")) == sorted("todo-%s.ics" % f for f in found), what
