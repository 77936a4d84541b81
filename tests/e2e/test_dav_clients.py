"""CalDAV and CardDAV with real clients: python3-caldav, vdirsyncer and curl
against orvo_server on loopback, on a PostgreSQL-backed domain; swaks for a
participation reply that arrives by mail."""
import os
import re
import subprocess
import textwrap
import time
import urllib.parse
import uuid
from datetime import datetime, timedelta, timezone

import pytest

from conftest import RealServer, add_test_user, free_port, need, set_server_settings, skip_or_fail, start_dav_server

USER, OTHER, PASSWORD = "alice@example.org", "bob@example.org", "pw-Alice-1"


class Receiver:
    """An SMTP server on loopback (aiosmtpd) that keeps what it is sent: the
    domain's smart host, where the invitations go."""

    def __init__(self):
        try:
            from aiosmtpd.controller import Controller
        except ImportError:
            skip_or_fail("python3-aiosmtpd is not installed")
        self.messages = []
        receiver = self

        class Keep:
            async def handle_DATA(self, server, session, envelope):
                receiver.messages.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.content))
                return "250 kept"
        self.port = free_port()
        self.controller = Controller(Keep(), hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def stop(self):
        self.controller.stop()


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


@pytest.fixture
def dav(tmpdir_path, postgres, receiver):
    srv = start_dav_server(tmpdir_path, postgres.env(postgres.new_database()), [USER, OTHER], PASSWORD,
                           "127.0.0.1:%d" % receiver.port)
    yield srv
    assert srv.stop() == 0, srv.output()


def caldav_client(srv, user=USER):
    try:
        import caldav
    except ImportError:
        skip_or_fail("python3-caldav is not installed")
    return caldav.DAVClient(url=srv.base + "/caldav/", username=user, password=PASSWORD)


def event(uid, start, summary="Review", attendees=(), organizer=USER):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT", "UID:" + uid,
             "DTSTAMP:20261201T000000Z", "DTSTART:" + start.strftime("%Y%m%dT%H%M%SZ"),
             "DTEND:" + (start + timedelta(hours=1)).strftime("%Y%m%dT%H%M%SZ"), "SUMMARY:" + summary]
    lines += ["ORGANIZER:mailto:" + organizer] if organizer else []
    lines += ["ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + a for a in attendees]
    lines += ["END:VEVENT", "END:VCALENDAR"]
    return "\r\n".join(lines) + "\r\n"


def curl(srv, method, path, user=USER, password=PASSWORD, headers=(), body=None):
    """(status, headers text, body) of one request."""
    need("curl")
    # The path goes out as written: no squashing of "." and ".." steps.
    cmd = ["curl", "-s", "-S", "-i", "--path-as-is", "-X", method, srv.base + path]
    if user is not None:
        cmd += ["-u", "%s:%s" % (user, password)]
    for h in headers:
        cmd += ["-H", h]
    if body is not None:
        cmd += ["--data-binary", "@-"]
    r = subprocess.run(cmd, input=body.encode() if isinstance(body, str) else body, capture_output=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    head, _, rest = r.stdout.decode("utf-8", "replace").partition("\r\n\r\n")
    while head.startswith("HTTP/1.1 100"):
        head, _, rest = rest.partition("\r\n\r\n")
    return int(head.split()[1]), head, rest


def test_each_listener_says_where_it_listens(dav):
    log = dav.output()
    assert re.search(r"<6>\[DAV\] listening on \S+:%d\n" % dav.dav, log), log
    assert re.search(r"<6>\[Console\] listening on \S+:\d+\n", log), log


def test_python_caldav_round_trip(dav):
    client = caldav_client(dav)
    principal = client.principal()
    calendars = principal.calendars()
    assert calendars, "the default calendar"
    cal = calendars[0]
    start = datetime.now(timezone.utc).replace(microsecond=0) + timedelta(days=3)
    uid = str(uuid.uuid4())
    cal.save_event(event(uid, start))
    assert [e.vobject_instance.vevent.uid.value for e in cal.events()] == [uid]
    found = cal.date_search(start - timedelta(hours=2), start + timedelta(hours=2))
    assert len(found) == 1
    assert cal.date_search(start + timedelta(days=30), start + timedelta(days=31)) == []
    ev = cal.event_by_uid(uid)
    ev.vobject_instance.vevent.summary.value = "Review, moved"
    ev.save()
    assert "moved" in cal.event_by_uid(uid).data
    ev.delete()
    assert cal.events() == []


def test_python_caldav_discovers_through_the_well_known_url(dav):
    """The client's HTTP library follows the 301 of the well-known URL and sends
    its PROPFIND again without the body."""
    try:
        import caldav
    except ImportError:
        skip_or_fail("python3-caldav is not installed")
    client = caldav.DAVClient(url=dav.base + "/.well-known/caldav", username=USER, password=PASSWORD)
    calendars = client.principal().calendars()
    assert calendars, "the default calendar"
    uid = str(uuid.uuid4())
    calendars[0].save_event(event(uid, datetime(2027, 3, 1, 9, tzinfo=timezone.utc)))
    assert [e.vobject_instance.vevent.uid.value for e in calendars[0].events()] == [uid]


def dav_xml(srv, method, path, body, depth="1"):
    """The parsed multistatus of one request; every response carries either a
    status or its propstats."""
    import xml.etree.ElementTree as ET
    status, head, rest = curl(srv, method, path, headers=["Depth: " + depth, "Content-Type: application/xml"],
                              body=body)
    assert status == 207, head + rest
    root = ET.fromstring(rest)
    for resp in root.iter("{DAV:}response"):
        shape = [c.tag for c in resp if c.tag in ("{DAV:}status", "{DAV:}propstat")]
        assert len(set(shape)) == 1, ET.tostring(resp)
    return root


ETAG_AND_TYPE = "<getetag/><resourcetype/>"


def hrefs(root, without_collections=True):
    """The hrefs of the responses; without those that say they are collections."""
    out = []
    for resp in root.iter("{DAV:}response"):
        if without_collections and resp.find(".//{DAV:}resourcetype/{DAV:}collection") is not None:
            continue
        out.append(resp.findtext("{DAV:}href"))
    return out


def test_card_hrefs_and_announced_limits(dav):
    """Listings and queries name each card by the absolute href it was put
    under; books and calendars announce the request limit that PUT applies."""
    home = "/carddav/%s/contacts/" % USER
    books = [h for h in hrefs(dav_xml(dav, "PROPFIND", home, '<propfind xmlns="DAV:"><prop><resourcetype/></prop>'
                                      '</propfind>'), False) if h.rstrip("/") != home.rstrip("/")]
    book = [h for h in books if not h.endswith("/global/")][0]
    card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:k1\r\nFN:Kim\r\nNOTE:%s\r\nEND:VCARD\r\n"
    vcard = ["Content-Type: text/vcard"]
    assert curl(dav, "PUT", book + "k1.vcf", headers=vcard, body=card % ("n" * 2000))[0] == 201, "beyond 1024 bytes"
    listed = dav_xml(dav, "PROPFIND", book, '<propfind xmlns="DAV:"><prop>%s</prop></propfind>' % ETAG_AND_TYPE)
    assert hrefs(listed) == [book + "k1.vcf"]
    queried = dav_xml(dav, "REPORT", book, '<C:addressbook-query xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav">'
                      '<prop>%s</prop></C:addressbook-query>' % ETAG_AND_TYPE)
    assert hrefs(queried) == [book + "k1.vcf"]
    glob = hrefs(dav_xml(dav, "PROPFIND", home + "global/",
                         '<propfind xmlns="DAV:"><prop>%s</prop></propfind>' % ETAG_AND_TYPE))
    assert home + "global/%s.vcf" % OTHER in glob, glob
    assert curl(dav, "GET", home + "global/%s.vcf" % OTHER)[0] == 200

    calendar = str(caldav_client(dav).principal().calendars()[0].url.path)
    limit_prop = ('<propfind xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav" '
                  'xmlns:A="urn:ietf:params:xml:ns:carddav"><prop><C:max-resource-size/><A:max-resource-size/>'
                  '</prop></propfind>')
    for path, ns in ((book, "urn:ietf:params:xml:ns:carddav"), (calendar, "urn:ietf:params:xml:ns:caldav")):
        root = dav_xml(dav, "PROPFIND", path, limit_prop, depth="0")
        ok = [ps for ps in root.iter("{DAV:}propstat") if " 200 " in ps.findtext("{DAV:}status")]
        assert [ps.findtext(".//{%s}max-resource-size" % ns) for ps in ok] == [str(10 << 20)], path
    big = card % ("n" * (10 << 20))
    assert curl(dav, "PUT", book + "k2.vcf", headers=vcard, body=big)[0] == 413


CURL_CASES = [
    # (method, path, user, headers, body, status, text in the reply)
    ("PROPFIND", "/caldav/", None, [], None, 401, "WWW-Authenticate: Basic realm=OrvoWebServices"),
    # A PROPFIND without a body asks for all properties.
    ("PROPFIND", "/caldav/", USER, ["Depth: 0"], None, 207, "current-user-principal"),
    ("GET", "/.well-known/caldav", USER, [], None, 301, "Location: /caldav/%s/" % USER),
    ("GET", "/.well-known/carddav", USER, [], None, 308, "Location: /carddav/%s/" % USER),
    ("PROPFIND", "/caldav/%s/" % OTHER, USER, [], None, 403, ""),
    ("MKCOL", "/caldav/%s/x/" % USER, USER, [], None, 404, ""),
    ("OPTIONS", "/caldav/%s/" % USER, USER, [], None, 204, "calendar-access"),
    ("PROPFIND", "/caldav/%s/" % USER, USER, ["Content-Type: application/xml"],
     '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
     '<d:propfind xmlns:d="DAV:"><d:prop><d:displayname>&x;</d:displayname></d:prop></d:propfind>', 400, ""),
]


@pytest.mark.parametrize("method,path,user,headers,body,status,text", CURL_CASES)
def test_protocol_cases(dav, method, path, user, headers, body, status, text):
    got, head, rest = curl(dav, method, path, user=user, headers=headers, body=body)
    assert got == status, head + rest
    assert text in head + rest
    assert "root:" not in rest


def test_preconditions_and_bad_bodies(dav):
    client = caldav_client(dav)
    cal = client.principal().calendars()[0]
    path = str(cal.url.path) + "p1.ics"
    body = event("p1", datetime(2027, 1, 5, 10, tzinfo=timezone.utc))
    ical = ["Content-Type: text/calendar"]
    assert curl(dav, "PUT", path, headers=ical + ["If-Match: \"1\""], body=body)[0] == 412
    assert curl(dav, "PUT", path, headers=ical + ["If-None-Match: *"], body=body)[0] == 201
    assert curl(dav, "PUT", path, headers=ical + ["If-None-Match: *"], body=body)[0] == 412
    status, head, _ = curl(dav, "GET", path)
    assert status == 200, head
    etag = [h.split(":", 1)[1].strip() for h in head.split("\r\n") if h.lower().startswith("etag:")][0]
    # If-Match compares strongly: a weak tag, or a list without ours, fails.
    for cond in ['If-Match: "1"', "If-Match: W/" + etag, 'If-Match: "1", W/' + etag, "If-None-Match: *",
                 "If-None-Match: " + etag]:
        assert curl(dav, "PUT", path, headers=ical + [cond], body=body)[0] == 412, cond
        assert curl(dav, "DELETE", path, headers=[cond])[0] == 412, cond
    assert curl(dav, "GET", path)[0] == 200
    assert curl(dav, "DELETE", path, headers=['If-Match: "1", ' + etag])[0] == 204
    assert curl(dav, "DELETE", path)[0] == 404
    assert curl(dav, "DELETE", str(cal.url.path))[0] == 404
    assert curl(dav, "PUT", path, headers=ical, body=body)[0] == 201
    assert curl(dav, "PUT", path.replace("p1", "p2"), headers=ical, body="BEGIN:VCALENDAR\r\nbroken")[0] == 400
    assert curl(dav, "GET", path.replace("p1", "p2"))[0] == 404
    big = body.replace("SUMMARY:Review", "SUMMARY:" + "x" * (11 << 20))
    assert curl(dav, "PUT", path.replace("p1", "p3"), headers=ical, body=big)[0] == 413


def header(head, name):
    return [h.split(":", 1)[1].strip() for h in head.split("\r\n") if h.lower().startswith(name.lower() + ":")]


def test_conditional_get_allow_and_announced_properties(dav):
    """What clients read before they sync: 304 for a GET whose If-None-Match
    names the object's tag, the methods a resource serves, the components a
    calendar keeps and the principal's own URL."""
    cal = str(caldav_client(dav).principal().calendars()[0].url.path)
    path = cal + "c1.ics"
    assert curl(dav, "PUT", path, headers=["Content-Type: text/calendar"],
                body=event("c1", datetime(2027, 2, 1, 9, tzinfo=timezone.utc)))[0] == 201
    status, head, _ = curl(dav, "GET", path)
    assert status == 200, head
    etag = header(head, "ETag")[0]
    for method in ("GET", "HEAD"):
        for cond, want in ((etag, 304), ("W/" + etag, 304), ('"other", ' + etag, 304), ("*", 304),
                           ('"other"', 200)):
            got, head, body = curl(dav, method, path, headers=["If-None-Match: " + cond])
            assert got == want, (method, cond, head)
            if want == 304:
                assert header(head, "ETag") == [etag] and body == "", (method, cond, head)
    todo = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//e2e//EN\r\nBEGIN:VTODO\r\nUID:t1\r\n"
            "DTSTAMP:20261201T000000Z\r\nSUMMARY:Call\r\nEND:VTODO\r\nEND:VCALENDAR\r\n")
    assert curl(dav, "PUT", cal + "t1.ics", headers=["Content-Type: text/calendar"], body=todo)[0] == 201
    assert "BEGIN:VTODO" in curl(dav, "GET", cal + "t1.ics")[2]

    book = "/carddav/%s/contacts/" % USER
    for target, served, refused in ((cal, {"OPTIONS", "PROPFIND", "REPORT"}, {"MKCOL", "DELETE", "PUT"}),
                                    (path, {"GET", "HEAD", "PUT", "DELETE", "PROPFIND"}, {"MKCOL"}),
                                    (cal + "none.ics", {"PUT"}, {"GET", "MKCOL"}),
                                    (book, {"OPTIONS", "PROPFIND", "REPORT"}, {"MKCOL", "DELETE"})):
        status, head, _ = curl(dav, "OPTIONS", target)
        allow = {m.strip() for m in header(head, "Allow")[0].split(",")}
        assert status == 204 and served <= allow and not refused & allow, (target, allow)
    # A method the Allow list leaves out is indeed refused.
    assert curl(dav, "MKCOL", cal + "sub/")[0] >= 400
    assert curl(dav, "DELETE", cal)[0] >= 400

    comps = dav_xml(dav, "PROPFIND", cal, '<propfind xmlns="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><prop>'
                    '<C:supported-calendar-component-set/></prop></propfind>', depth="0")
    names = [c.get("name") for c in comps.iter("{urn:ietf:params:xml:ns:caldav}comp")]
    assert names == ["VEVENT", "VTODO"], names
    for principal in ("/caldav/%s/" % USER, "/carddav/%s/" % USER):
        root = dav_xml(dav, "PROPFIND", principal, '<propfind xmlns="DAV:"><prop><principal-URL/></prop></propfind>',
                       depth="0")
        ok = [ps for ps in root.iter("{DAV:}propstat") if " 200 " in ps.findtext("{DAV:}status")]
        assert [ps.findtext(".//{DAV:}principal-URL/{DAV:}href") for ps in ok] == [principal], principal


def test_what_is_not_served_is_told_apart_from_a_fault(dav, tmpdir_path):
    """Paths the server never hands out, a mailbox whose storage keeps no
    calendars and a refused PROPPATCH each get a client's answer (404, 403),
    never the 500 of a server fault."""
    cal = str(caldav_client(dav).principal().calendars()[0].url.path)
    home = "/caldav/%s/calendars/" % USER
    for method, path, status, text in (
            ("PROPFIND", "/caldav//%s/" % OTHER, 403, "not your calendar space"),
            ("PROPFIND", "/caldav/%s/../%s/" % (USER, OTHER), 403, "not your calendar space"),
            ("GET", "/caldav/%s/calendars/../../%s/calendars/1/x.ics" % (USER, OTHER), 403, ""),
            ("PROPFIND", "/caldav/%s/./calendars/" % USER, 404, "no such path"),
            ("DELETE", home + "+1/x.ics", 404, "invalid calendar id"),
            ("GET", home + "+1/x.ics", 404, "invalid calendar id"),
            ("GET", home + "x/y.ics", 404, "invalid calendar id"),
            ("GET", "/carddav/%s/contacts/x/y.vcf" % USER, 404, "is not a decimal number")):
        got, head, body = curl(dav, method, path, headers=["Depth: 0"])
        assert got == status and text in body, (method, path, head, body)
    got, head, body = curl(dav, "PROPPATCH", cal, headers=["Content-Type: application/xml"],
                           body='<propertyupdate xmlns="DAV:"><set><prop><displayname>x</displayname></prop></set>'
                                '</propertyupdate>')
    assert got == 403 and "cannot-modify-protected-property" in body, head + body

    # A maildir domain keeps no calendars or books.
    srv = RealServer(os.path.join(tmpdir_path, "maildir"))
    add_test_user(srv, USER, PASSWORD)
    srv.dav = free_port()
    set_server_settings(srv, {"DAVPortHTTP": srv.dav, "DAVPortHTTPS": free_port()})
    srv.start(wait_for=srv.dav)
    srv.base = "http://127.0.0.1:%d" % srv.dav
    try:
        for method, path in (("PROPFIND", "/caldav/%s/" % USER), ("GET", "/caldav/%s/calendars/1/x.ics" % USER),
                             ("PROPFIND", "/carddav/%s/" % USER), ("GET", "/.well-known/caldav")):
            got, head, body = curl(srv, method, path, headers=["Depth: 0"])
            if got in (301, 308):
                got, head, body = curl(srv, method, header(head, "Location")[0], headers=["Depth: 0"])
            assert got == 404 and "no calendars or address books are kept" in body, (path, head, body)
        assert curl(srv, "PROPFIND", "/caldav/%s/" % OTHER)[0] == 403
    finally:
        srv.stop()


def vdirsyncer_config(root, srv):
    cfg = os.path.join(root, "vdirsyncer.conf")
    os.makedirs(os.path.join(root, "cal"), exist_ok=True)
    os.makedirs(os.path.join(root, "card"), exist_ok=True)
    with open(cfg, "w") as f:
        f.write(textwrap.dedent("""\
            [general]
            status_path = "{root}/status/"

            [pair cal]
            a = "cal_local"
            b = "cal_remote"
            collections = ["from b"]
            conflict_resolution = "b wins"

            [storage cal_local]
            type = "filesystem"
            path = "{root}/cal/"
            fileext = ".ics"

            [storage cal_remote]
            type = "caldav"
            url = "{base}/caldav/"
            username = "{user}"
            password = "{password}"

            [pair card]
            a = "card_local"
            b = "card_remote"
            collections = ["from b"]

            [storage card_local]
            type = "filesystem"
            path = "{root}/card/"
            fileext = ".vcf"

            [storage card_remote]
            type = "carddav"
            url = "{base}/carddav/"
            username = "{user}"
            password = "{password}"
            """).format(root=root, base=srv.base, user=USER, password=PASSWORD))
    return cfg


def vdirsyncer(cfg, *args):
    need("vdirsyncer")
    r = subprocess.run(["vdirsyncer", "-c", cfg] + list(args), input="y\n" * 20, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout + r.stderr


def test_vdirsyncer_both_ways(dav, tmpdir_path):
    root = os.path.join(tmpdir_path, "vds")
    cfg = vdirsyncer_config(root, dav)
    vdirsyncer(cfg, "discover")
    vdirsyncer(cfg, "sync")
    cal_dirs = [d for d in os.listdir(os.path.join(root, "cal"))]
    assert cal_dirs, "the default calendar was discovered"
    local = os.path.join(root, "cal", cal_dirs[0])
    # Create locally, sync, and read it back from the server.
    for uid, day in (("v1", 1), ("v2", 2)):
        with open(os.path.join(local, uid + ".ics"), "w", newline="") as f:
            f.write(event(uid, datetime(2027, 2, day, 9, tzinfo=timezone.utc)))
    vdirsyncer(cfg, "sync")
    cal = caldav_client(dav).principal().calendars()[0]
    assert "v1" in cal.event_by_uid("v1").data
    # Modify on the server, sync down.
    ev = cal.event_by_uid("v1")
    ev.vobject_instance.vevent.summary.value = "Changed on the server"
    ev.save()
    vdirsyncer(cfg, "sync")
    with open(os.path.join(local, "v1.ics")) as f:
        assert "Changed on the server" in f.read()
    # A resync without changes changes nothing and reports no conflict.
    out = vdirsyncer(cfg, "sync")
    assert "conflict" not in out.lower()
    # Delete locally, sync: gone from the server, the other one kept.
    os.remove(os.path.join(local, "v1.ics"))
    vdirsyncer(cfg, "sync")
    assert [e.vobject_instance.vevent.uid.value for e in cal.events()] == ["v2"]
    # Modify locally, sync up; create on the server, sync down.
    path = os.path.join(local, "v2.ics")
    with open(path) as f:
        text = f.read()
    with open(path, "w", newline="") as f:
        f.write(text.replace("SUMMARY:Review", "SUMMARY:Changed locally"))
    cal.save_event(event("v3", datetime(2027, 2, 3, 9, tzinfo=timezone.utc)))
    vdirsyncer(cfg, "sync")
    assert "Changed locally" in cal.event_by_uid("v2").data
    assert any("UID:v3" in open(os.path.join(local, n)).read() for n in os.listdir(local))
    # Contacts: create one locally, sync up, then the global book comes down read-only.
    card_dirs = os.listdir(os.path.join(root, "card"))
    assert any(d == "global" for d in card_dirs), card_dirs
    own = [d for d in card_dirs if d != "global"][0]
    with open(os.path.join(root, "card", own, "c1.vcf"), "w", newline="") as f:
        f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c1\r\nFN:Carol\r\nEMAIL:carol@example.net\r\nEND:VCARD\r\n")
    vdirsyncer(cfg, "sync")
    status, _, body = curl(dav, "GET", "/carddav/%s/contacts/%s/c1.vcf" % (USER, own))
    assert status == 200 and "Carol" in body
    assert "conflict" not in vdirsyncer(cfg, "sync").lower()
    # The global book lists the domain's users; a change to it is refused by the server.
    glob = os.path.join(root, "card", "global")
    assert any(OTHER in open(os.path.join(glob, n)).read() for n in os.listdir(glob))
    assert curl(dav, "DELETE", "/carddav/%s/contacts/global/x.vcf" % USER)[0] in (403, 405)


CS_NS = "http://calendarserver.org/ns/"


class Http:
    """A keep-alive HTTP connection to the DAV port, as another client would
    hold it; opened again when the server closed it while idle."""

    def __init__(self, srv, user=USER):
        import base64
        self.port = srv.dav
        self.conn = None
        self.auth = "Basic " + base64.b64encode(("%s:%s" % (user, PASSWORD)).encode()).decode()

    def __call__(self, method, path, body=None, **headers):
        """(status, headers, body) of one request; header names are given with
        "_" for "-"."""
        import http.client
        h = {"Authorization": self.auth}
        h.update({k.replace("_", "-"): v for k, v in headers.items()})
        data = body.encode() if isinstance(body, str) else body
        for again in (True, False):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self.conn.request(method, path, body=data, headers=h)
                r = self.conn.getresponse()
                return r.status, r.headers, r.read().decode("utf-8", "replace")
            except (http.client.RemoteDisconnected, ConnectionError):
                self.conn.close()
                self.conn = None
                if not again:
                    raise

    def items(self, collection, ext):
        """{UID: (href, ETag, text)} of a collection's items, listed by PROPFIND
        and read by GET one by one."""
        import xml.etree.ElementTree as ET
        status, _, body = self("PROPFIND", collection, '<propfind xmlns="DAV:"><prop>%s</prop></propfind>'
                               % ETAG_AND_TYPE, Depth="1", Content_Type="application/xml")
        assert status == 207, body
        out = {}
        for href in hrefs(ET.fromstring(body)):
            assert href.startswith(collection) and href.endswith(ext), href
            status, head, text = self("GET", href)
            assert status == 200, (href, text)
            assert uid_of(text) not in out, href
            out[uid_of(text)] = (href, head["ETag"], text)
        return out

    def ctag(self, collection):
        """The collection's getctag, None when it has none."""
        import xml.etree.ElementTree as ET
        status, _, body = self("PROPFIND", collection, '<propfind xmlns="DAV:"><prop><getctag xmlns="%s"/></prop>'
                               '</propfind>' % CS_NS, Depth="0", Content_Type="application/xml")
        assert status == 207, body
        return ET.fromstring(body).findtext(".//{DAV:}propstat/{DAV:}prop/{%s}getctag" % CS_NS) or None


def uid_of(text):
    return [ln[4:] for ln in text.split("\r\n") if ln.startswith("UID:")][0]


def card(uid, name, note):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:%s\r\nFN:%s\r\nN:%s;;;;\r\nEMAIL:%s@example.net\r\nNOTE:%s\r\n"
            "END:VCARD\r\n" % (uid, name, name, uid, note))


def local_items(folder):
    """{UID: (file name, text)} of a vdirsyncer filesystem folder."""
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), newline="") as f:
            text = f.read()
        assert uid_of(text) not in out, name
        out[uid_of(text)] = (name, text)
    return out


def content_lines(text):
    """The unfolded content lines of an item, in sorted order: the server
    writes the properties of a component in an order of its own."""
    return sorted(text.replace("\r\n ", "").replace("\r\n\t", "").split("\r\n"))


def with_category(text, category):
    return text.replace("\r\nEND:", "\r\nCATEGORIES:%s\r\nEND:" % category, 1)


def test_vdirsyncer_both_ways_at_size(dav, tmpdir_path):
    """500 events and 200 cards made, changed and deleted on both sides (the
    client's folder, and PUT and DELETE over HTTP by another client): each sync
    carries every change, the two syncs after the last change find nothing to
    do, and both sides hold the same texts."""
    root = os.path.join(tmpdir_path, "vds")
    cfg = vdirsyncer_config(root, dav)
    vdirsyncer(cfg, "discover")
    vdirsyncer(cfg, "sync")
    http = Http(dav)
    own_book = [d for d in os.listdir(os.path.join(root, "card")) if d != "global"][0]
    calendar = urllib.parse.unquote(str(caldav_client(dav).principal().calendars()[0].url.path))
    first = datetime(2027, 4, 1, tzinfo=timezone.utc)
    # A few events name their organizer, a few cards have an escaped comma in
    # a value: the server stores the events with his participation status,
    # the cards' values unescaped, so their PUT answers without an ETag and
    # vdirsyncer reads back what the server made of them.
    kinds = [
        # (client folder, server collection, extension, content type, count, item of (UID, number, note))
        (os.path.join(root, "cal", os.listdir(os.path.join(root, "cal"))[0]), calendar, ".ics", "text/calendar", 500,
         lambda uid, n, note: event(uid, first + timedelta(hours=n), note, organizer=USER if n % 50 == 25 else None)),
        (os.path.join(root, "card", own_book), "/carddav/%s/contacts/%s/" % (USER, own_book), ".vcf", "text/vcard",
         200, lambda uid, n, note: card(uid, "Person %d" % n, note + ("\\, escaped" if n % 50 == 25 else ""))),
    ]
    timings, ctags = {}, []
    mark = time.monotonic()

    def lap(name):
        nonlocal mark
        now = time.monotonic()
        timings[name] = round(now - mark, 1)
        mark = now
        ctags.append([http.ctag(coll) for _, coll, _, _, _, _ in kinds])

    lap("start")
    # Half of each kind made in the client's folder, half PUT on the server
    # under names that are not their UIDs.
    for folder, coll, ext, ctype, count, make in kinds:
        for n in range(count // 2):
            with open(os.path.join(folder, "loc-%d%s" % (n, ext)), "w", newline="") as f:
                f.write(make("loc-%d" % n, n, "made locally"))
        for n in range(count // 2, count):
            text = make("srv-%d" % n, n, "made on the server")
            status, head, body = http("PUT", "%sname%d%s" % (coll, n, ext), text, Content_Type=ctype, If_None_Match="*")
            assert status == 201 and bool(head["ETag"]) == ("ORGANIZER" not in text and "\\," not in text), (n, body)
    lap("make")
    assert "conflict" not in vdirsyncer(cfg, "sync").lower()
    lap("first sync")
    for folder, coll, ext, _, count, _ in kinds:
        assert sorted(http.items(coll, ext)) == sorted(local_items(folder)), coll
        assert len(local_items(folder)) == count

    # Each side modifies ten and deletes ten of the items the other side made,
    # and changes its own (the server one, the client two); both make ten more.
    expected = []
    for folder, coll, ext, ctype, count, make in kinds:
        half = count // 2
        server, local = http.items(coll, ext), local_items(folder)
        categories = {}
        for uid in ["loc-%d" % n for n in range(20)] + ["srv-%d" % (count - 1)]:
            href, etag, text = server[uid]
            if uid.startswith("loc-") and int(uid[4:]) % 2:
                status, _, body = http("DELETE", href, If_Match=etag)
                assert status == 204, body
                continue
            status, head, body = http("PUT", href, with_category(text, "server"), Content_Type=ctype, If_Match=etag)
            assert status in (201, 204) and head["ETag"] not in (None, etag), (status, body)
            categories[uid] = "server"
        # Its own two were written by vdirsyncer: their conditions carry the
        # ETags that the PUTs answered.
        for uid in ["srv-%d" % n for n in range(half, half + 20)] + ["loc-20", "loc-22"]:
            name, text = local[uid]
            if uid == "loc-20" or (uid.startswith("srv-") and int(uid[4:]) % 2):
                os.remove(os.path.join(folder, name))
                continue
            with open(os.path.join(folder, name), "w", newline="") as f:
                f.write(with_category(text, "local"))
            categories[uid] = "local"
        for n in range(count, count + 10):
            with open(os.path.join(folder, "loc-%d%s" % (n, ext)), "w", newline="") as f:
                f.write(make("loc-%d" % n, n, "made locally later"))
            status, _, body = http("PUT", "%sname%d%s" % (coll, n, ext), make("srv-%d" % n, n, "made later"),
                                   Content_Type=ctype, If_None_Match="*")
            assert status == 201, body
        expected.append(categories)
    lap("change")
    assert "conflict" not in vdirsyncer(cfg, "sync").lower()
    lap("change sync")
    # vdirsyncer names every item it copies, updates or deletes; with nothing
    # to do it names only the collections it syncs.
    for _ in range(2):
        out = vdirsyncer(cfg, "sync")
        assert all(ln.startswith("Syncing ") for ln in out.splitlines() if ln.strip()), out
    lap("two resyncs")

    for (folder, coll, ext, _, count, _), categories in zip(kinds, expected):
        server, local = http.items(coll, ext), local_items(folder)
        assert len(server) == count - 21 + 20
        assert sorted(server) == sorted(local)
        differ = [uid for uid in server if content_lines(server[uid][2]) != content_lines(local[uid][1])]
        assert not differ, [(server[u][2], local[u][1]) for u in differ[:2]]
        changed = {uid: text.split("CATEGORIES:")[1].split("\r\n")[0] for uid, (_, _, text) in server.items()
                   if "CATEGORIES:" in text}
        assert changed == categories, coll
    # The collections' tags moved with each round of writes (the other
    # client's, then vdirsyncer's) and stayed through the syncs with nothing
    # to do.
    for i in range(len(kinds)):
        got = [t[i] for t in ctags]
        assert None not in got and all(a != b for a, b in zip(got[:-2], got[1:-1])) and got[-2] == got[-1], got
    print("seconds:", timings)


def test_mailed_reply_updates_the_attendee(dav):
    """An attendee of another mail system answers by mail to the calendar-sender address."""
    client = caldav_client(dav)
    cal = client.principal().calendars()[0]
    guest = "guest@elsewhere.test"
    cal.save_event(event("m1", datetime(2027, 3, 1, 9, tzinfo=timezone.utc), attendees=[guest]))
    reply = "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "METHOD:REPLY", "PRODID:-//e2e//EN", "BEGIN:VEVENT",
                         "UID:m1", "DTSTAMP:20261201T000000Z", "DTSTART:20270301T090000Z",
                         "ORGANIZER:mailto:" + USER, "ATTENDEE;PARTSTAT=ACCEPTED:mailto:" + guest,
                         "END:VEVENT", "END:VCALENDAR", ""])
    need("swaks")
    r = subprocess.run(["swaks", "--server", "127.0.0.1:%d" % dav.ports["smtp"], "--from", guest, "--to",
                        "calendars@example.org", "--attach-type", "text/calendar", "--attach", "-"],
                       input=reply, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    deadline = time.time() + 30
    while time.time() < deadline:
        if "PARTSTAT=ACCEPTED" in cal.event_by_uid("m1").data:
            return
        time.sleep(0.5)
    pytest.fail("the reply did not reach the attendee: " + cal.event_by_uid("m1").data)


def test_free_busy_through_the_outbox(dav):
    """A free-busy request for two attendees, as python3-caldav forms it, posted
    to the scheduling outbox that the principal names: one response for each.
    (python3-caldav 0.11 parses the reply as a multistatus and so finds nothing
    in a schedule-response: the test reads the reply itself.)"""
    import xml.etree.ElementTree as ET
    bob_cal = caldav_client(dav, OTHER).principal().calendars()[0]
    start = datetime(2027, 4, 5, 10, tzinfo=timezone.utc)
    bob_cal.save_event(event("fb1", start).replace("ORGANIZER:mailto:" + USER, "ORGANIZER:mailto:" + OTHER))
    caldav_client(dav).principal().calendars()[0].save_event(event("fb2", start + timedelta(hours=2)))
    import caldav
    import icalendar
    client = caldav_client(dav)
    principal = client.principal()
    request = icalendar.Calendar()
    request.add("prodid", "-//e2e//EN")
    request.add("version", "2.0")
    request.add("method", "REQUEST")
    fb = icalendar.FreeBusy()
    fb.add("uid", str(uuid.uuid4()))
    fb.add("dtstamp", datetime.now(timezone.utc))
    fb.add("dtstart", start - timedelta(hours=3))
    fb.add("dtend", start + timedelta(hours=3))
    request.add_component(fb)
    obj = caldav.FreeBusy(data=request, parent=principal.schedule_outbox())
    obj.add_organizer()
    obj.add_attendee(OTHER, no_default_parameters=True)
    obj.add_attendee(USER, no_default_parameters=True)
    reply = client.post(principal.schedule_outbox().url, obj.data,
                        headers={"Content-Type": "text/calendar; charset=utf-8"})
    text = reply.raw if isinstance(reply.raw, str) else reply.raw.decode()
    assert reply.status == 200, text
    ns = {"c": "urn:ietf:params:xml:ns:caldav", "d": "DAV:"}
    answers = {}
    for r in ET.fromstring(text).findall("c:response", ns):
        assert r.findtext("c:request-status", namespaces=ns) == "2.0;Success", text
        answers[r.findtext("c:recipient/d:href", namespaces=ns).lower()] = r.findtext("c:calendar-data", namespaces=ns)
    assert sorted(answers) == sorted(["mailto:" + OTHER, "mailto:" + USER]), text
    assert "FREEBUSY" in answers["mailto:" + OTHER] and "20270405T100000Z" in answers["mailto:" + OTHER], text
    assert "20270405T120000Z" in answers["mailto:" + USER], text
    assert "20270405T120000Z" not in answers["mailto:" + OTHER], text


def test_invitation_leaves_by_mail(dav, receiver):
    """Storing an event with attendees queues one invitation from the
    calendar-sender address, which leaves through the domain's smart host."""
    import email
    cal = caldav_client(dav).principal().calendars()[0]
    guest = "guest@elsewhere.test"
    cal.save_event(event("inv1", datetime(2027, 5, 3, 9, tzinfo=timezone.utc), summary="Встреча",
                         attendees=[guest, OTHER]))
    deadline = time.time() + 60
    while time.time() < deadline and not receiver.messages:
        time.sleep(0.3)
    assert receiver.messages, dav.output()[-3000:]
    mail_from, rcpts, content = receiver.messages[0]
    assert mail_from == "calendars@example.org"
    assert guest in rcpts
    msg = email.message_from_bytes(content)
    assert str(email.header.make_header(email.header.decode_header(msg["Subject"]))) == 'Приглашение: "Встреча"'
    parts = {p.get_content_type(): p for p in msg.walk()}
    ics = parts["text/calendar"].get_payload(decode=True).decode()
    assert "METHOD:REQUEST" in ics and "UID:inv1" in ics and "mailto:" + guest in ics.lower()
    assert parts["application/ics"].get_filename() == "invite.ics"
