"""CalDAV and CardDAV bodies the server refuses or bounds, over curl against
orvo_server on loopback on a PostgreSQL-backed domain: texts no store keeps,
objects past the size of real calendars, times read in the object's own zone,
free-busy over a series of more instances than the server expands, and multigets of more hrefs than one
report may name."""
import xml.etree.ElementTree as ET

import pytest

# The server, its PostgreSQL domain and curl, as the DAV client tests use them.
from test_dav_clients import OTHER, USER, curl, dav, receiver  # noqa: F401

ICAL = ["Content-Type: text/calendar"]
CALDAV = "urn:ietf:params:xml:ns:caldav"
CARDDAV = "urn:ietf:params:xml:ns:carddav"
MAX_HREFS = 10000  # the most hrefs of one multiget


def first_collection(srv, home, user, wanted):
    """The href of the first collection below home (a PROPFIND of depth 1)
    for which wanted(response) holds."""
    status, head, body = curl(srv, "PROPFIND", home, user=user,
                              headers=["Depth: 1", "Content-Type: application/xml"],
                              body='<propfind xmlns="DAV:"><prop><resourcetype/></prop></propfind>')
    assert status == 207, head + body
    for resp in ET.fromstring(body).iter("{DAV:}response"):
        if resp.findtext("{DAV:}href").rstrip("/") != home.rstrip("/") and wanted(resp):
            return resp.findtext("{DAV:}href")
    raise AssertionError("no collection in " + body)


def calendar_path(srv, user=USER):
    return first_collection(srv, "/caldav/%s/calendars/" % user, user,
                            lambda r: r.find(".//{%s}calendar" % CALDAV) is not None)


def book_path(srv, user=USER):
    """The user's own address book, not the domain's global one."""
    return first_collection(srv, "/carddav/%s/contacts/" % user, user,
                            lambda r: not r.findtext("{DAV:}href").endswith("/global/"))


def ics(uid, event_lines, top_lines=()):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN"] + list(top_lines)
    lines += ["BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20261201T000000Z"] + list(event_lines) + ["END:VEVENT"]
    return "\r\n".join(lines + ["END:VCALENDAR"]) + "\r\n"


TIMES = ["DTSTART:20270301T090000Z", "DTEND:20270301T100000Z"]
BAD_BODIES = [
    # (what, calendar or card, body, text of the reason)
    ("a NUL in a value", "cal", ics("b1", TIMES + ["SUMMARY:a\0b"]), "NUL character"),
    ("an impossible DTSTART", "cal", ics("b2", ["DTSTART:20231345T250000"]), "cannot parse DTSTART time"),
    ("too many properties", "cal", ics("b3", TIMES + ["X-N:%d" % i for i in range(20000)]),
     "more than 10000 properties"),
    ("too many components", "cal",
     ics("b4", TIMES, ["BEGIN:X-PART\r\nEND:X-PART"] * 1500), "more than 1000 components"),
    ("a NUL in a card", "card", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:b5\r\nFN:K\0m\r\nEND:VCARD\r\n",
     "NUL character"),
]


@pytest.mark.parametrize("what,kind,body,reason", BAD_BODIES, ids=[c[0] for c in BAD_BODIES])
def test_bad_bodies_are_refused_in_our_words(dav, what, kind, body, reason):
    if kind == "cal":
        path, headers = calendar_path(dav) + "bad.ics", ICAL
    else:
        path, headers = book_path(dav) + "bad.vcf", ["Content-Type: text/vcard"]
    status, head, text = curl(dav, "PUT", path, headers=headers, body=body.encode())
    assert status == 400, head + text
    assert reason in text, text
    for storage_word in ("SQLSTATE", "Unicode", "jsonb", "invalid byte"):
        assert storage_word not in text, text
    assert curl(dav, "GET", path)[0] == 404


def query(srv, path, start, end):
    """The hrefs a calendar-query with a VEVENT time range answers."""
    body = ('<C:calendar-query xmlns="DAV:" xmlns:C="%s"><prop><getetag/></prop><C:filter>'
            '<C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT"><C:time-range start="%s" end="%s"/>'
            '</C:comp-filter></C:comp-filter></C:filter></C:calendar-query>' % (CALDAV, start, end))
    status, head, text = curl(srv, "REPORT", path, headers=["Depth: 1", "Content-Type: application/xml"], body=body)
    assert status == 207, head + text
    return sorted(r.findtext("{DAV:}href").rsplit("/", 1)[-1] for r in ET.fromstring(text).iter("{DAV:}response"))


def test_time_ranges_read_the_objects_own_zone(dav):
    """An event under a zone name of its own (as a Windows client names it,
    with its VTIMEZONE) and one under a prefixed database name are found at
    the instants their zones give, not at the server's clock."""
    cal = calendar_path(dav)
    zone = ["BEGIN:VTIMEZONE", "TZID:India Standard Time", "BEGIN:STANDARD", "DTSTART:16010101T000000",
            "TZOFFSETFROM:+0530", "TZOFFSETTO:+0530", "END:STANDARD", "END:VTIMEZONE"]
    own = ics("z1", ["DTSTART;TZID=India Standard Time:20270301T090000",
                     "DTEND;TZID=India Standard Time:20270301T100000"], zone)
    prefixed = ics("z2", ["DTSTART;TZID=/mozilla.org/20050126_1/Europe/Berlin:20270301T150000",
                          "DTEND;TZID=/mozilla.org/20050126_1/Europe/Berlin:20270301T160000"])
    for name, body in (("z1.ics", own), ("z2.ics", prefixed)):
        status, head, text = curl(dav, "PUT", cal + name, headers=ICAL, body=body)
        assert status == 201, head + text
    assert query(dav, cal, "20270301T033000Z", "20270301T040000Z") == ["z1.ics"]  # 09:00 at +05:30
    assert query(dav, cal, "20270301T140000Z", "20270301T143000Z") == ["z2.ics"]  # 15:00 in Berlin's winter
    assert query(dav, cal, "20270301T090000Z", "20270301T093000Z") == []


def free_busy(srv, attendees, start, end):
    body = "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "METHOD:REQUEST", "BEGIN:VFREEBUSY",
                        "UID:fb-bounds", "DTSTAMP:20261201T000000Z", "ORGANIZER:mailto:" + USER]
                       + ["ATTENDEE:mailto:" + a for a in attendees]
                       + ["DTSTART:" + start, "DTEND:" + end, "END:VFREEBUSY", "END:VCALENDAR"]) + "\r\n"
    status, head, text = curl(srv, "POST", "/caldav/%s/outbox/" % USER, headers=ICAL, body=body)
    assert status == 200, head + text[:2000]
    ns = {"c": CALDAV, "d": "DAV:"}
    out = {}
    for r in ET.fromstring(text).findall("c:response", ns):
        assert r.findtext("c:request-status", namespaces=ns) == "2.0;Success", text[:2000]
        data = r.findtext("c:calendar-data", namespaces=ns).replace("\r\n ", "")
        out[r.findtext("c:recipient/d:href", namespaces=ns)] = data.split("\r\n")
    return text, out


def test_free_busy_over_a_series_past_the_instance_limit(dav):
    """A series of a hundred rules of seconds answers its owner's free-busy
    with the busy time it expanded and the rest of the period as busy, and a
    comment saying so, in a small answer; the other attendee of the same
    request, and a later request of its own, are answered as ever."""
    rules = ["RRULE:FREQ=SECONDLY;INTERVAL=%d" % (i + 2) for i in range(100)]
    status, head, text = curl(dav, "PUT", calendar_path(dav) + "poison.ics", headers=ICAL,
                              body=ics("poison", ["DTSTART:20270302T080000Z", "DTEND:20270302T080001Z"] + rules))
    assert status == 201, head + text
    bob = ics("bob1", ["DTSTART:20270302T140000Z", "DTEND:20270302T150000Z", "ORGANIZER:mailto:" + OTHER])
    status, head, text = curl(dav, "PUT", calendar_path(dav, OTHER) + "bob1.ics", user=OTHER, headers=ICAL, body=bob)
    assert status == 201, head + text

    raw, answers = free_busy(dav, [USER, OTHER], "20270302T000000Z", "20270303T000000Z")
    assert len(raw) < 20000, "the answer stays small: %d bytes" % len(raw)
    mine = answers["mailto:" + USER]
    assert [l for l in mine if l.startswith("FREEBUSY")] == [
        "FREEBUSY;FBTYPE=BUSY:20270302T080000Z/20270302T080001Z",
        "FREEBUSY;FBTYPE=BUSY:20270302T080002Z/20270303T000000Z"], mine
    comments = [l for l in mine if l.startswith("COMMENT:")]
    assert len(comments) == 1 and comments[0].startswith("COMMENT:busy from 20270302T080003Z"), mine
    theirs = answers["mailto:" + OTHER]
    assert [l for l in theirs if l.startswith(("FREEBUSY", "COMMENT"))] == [
        "FREEBUSY;FBTYPE=BUSY:20270302T140000Z/20270302T150000Z"], theirs
    _, again = free_busy(dav, [OTHER], "20270302T000000Z", "20270303T000000Z")
    assert [l for l in again["mailto:" + OTHER] if l.startswith("FREEBUSY")] == [
        "FREEBUSY;FBTYPE=BUSY:20270302T140000Z/20270302T150000Z"]


def multiget(kind, hrefs):
    root, data, ns = (("calendar-multiget", "calendar-data", CALDAV) if kind == "cal"
                      else ("addressbook-multiget", "address-data", CARDDAV))
    return ('<?xml version="1.0" encoding="utf-8"?><C:%s xmlns="DAV:" xmlns:C="%s"><prop><getetag/><C:%s/></prop>%s'
            '</C:%s>' % (root, ns, data, "".join("\n<href>%s</href>" % h for h in hrefs), root))


@pytest.mark.parametrize("kind", ["cal", "card"])
def test_multiget_names_at_most_ten_thousand_hrefs(dav, kind):
    """A multiget of 10,000 hrefs answers each of them; one more href refuses the report whole
    with a DAV precondition before any is looked up; the collection is served as before."""
    if kind == "cal":
        coll, name, headers, body = calendar_path(dav), "m1.ics", ICAL, ics("m1", TIMES + ["SUMMARY:kept"])
    else:
        coll, name, headers = book_path(dav), "m1.vcf", ["Content-Type: text/vcard"]
        body = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:m1\r\nFN:kept\r\nEND:VCARD\r\n"
    status, head, text = curl(dav, "PUT", coll + name, headers=headers, body=body)
    assert status == 201, head + text
    # Hrefs that leave the collection by "..": each answered 403 without a look-up.
    outside = [coll + "../x%d" % i for i in range(MAX_HREFS)]
    report = ["Depth: 1", "Content-Type: application/xml"]

    # The stored object first and last: read in the first batch of the answer and in the last.
    at_limit = [coll + name] + outside[2:] + [coll + name]
    status, head, text = curl(dav, "REPORT", coll, headers=report, body=multiget(kind, at_limit))
    assert status == 207, head + text[:500]
    responses = list(ET.fromstring(text).iter("{DAV:}response"))
    assert [r.findtext("{DAV:}href") for r in responses] == at_limit
    assert text.count("kept") == 2

    status, head, text = curl(dav, "REPORT", coll, headers=report, body=multiget(kind, [coll + name] + outside))
    assert status == 403, head + text[:500]
    error = ET.fromstring(text)
    assert error.tag == "{DAV:}error" and error.find("{DAV:}number-of-matches-within-limits") is not None, text

    status, head, text = curl(dav, "REPORT", coll, headers=report, body=multiget(kind, [coll + name]))
    assert status == 207 and "kept" in text, head + text
