"""The calendar and address-book pages in a real browser (headless Chromium, browser/console_groupware.mjs) against a
real server whose domain lives in the PostgreSQL mail storage, checked with real DAV clients: alice creates a calendar
and an address book in the user console and grants bob "read" on the calendar and the group "crew" "all" on the book;
over CalDAV (python3-caldav) bob sees the calendar and is refused a write into it, carol of "crew" writes a contact
into the book over CardDAV, and once alice has removed bob's grant his next request no longer reaches the calendar.
The administrator saves the four calendar defaults."""
import imaplib
import os
import re
import subprocess

from conftest import add_test_users, console_server, free_port, need, running, skip_or_fail, wait_port
from test_console_browser import browser_peers, run_browser_scenario

ALICE, BOB, CAROL, PASSWORD = "alice@example.org", "bob@example.org", "carol@example.org", "pw-Groupware-1"
GROUP = "crew"
CAL, BOOK = "Team plan", "Crew book"

EVENT = "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//e2e//EN", "BEGIN:VEVENT", "UID:bob-write",
                     "DTSTAMP:20261201T000000Z", "DTSTART:20270105T100000Z", "DTEND:20270105T110000Z",
                     "SUMMARY:Not his", "END:VEVENT", "END:VCALENDAR"]) + "\r\n"
CARD = "\r\n".join(["BEGIN:VCARD", "VERSION:3.0", "UID:crew-mate", "FN:Crew Mate", "N:Mate;Crew;;;",
                    "EMAIL:mate@example.net", "END:VCARD"]) + "\r\n"


def curl(url, user, method, body=None, content_type=None, headers=()):
    """The HTTP status of one request."""
    need("curl")
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "-u", "%s:%s" % (user, PASSWORD), url]
    if content_type:
        cmd += ["-H", "Content-Type: " + content_type]
    for h in headers:
        cmd += ["-H", h]
    if body is not None:
        cmd += ["--data-binary", "@-"]
    r = subprocess.run(cmd, input=body.encode() if body is not None else None, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return int(r.stdout)


def bobs_calendars(base):
    """Name to URL of the calendars python3-caldav finds for bob."""
    try:
        import caldav
    except ImportError:
        skip_or_fail("python3-caldav is not installed")
    client = caldav.DAVClient(url=base + "/caldav/", username=BOB, password=PASSWORD)
    return {c.name: str(c.url) for c in client.principal().calendars()}


def stored_book_id(postgres, database):
    return int(postgres.psql("select id from books_books where name = '%s'" % BOOK, database))


def test_groupware_pages_grant_and_revoke_dav_access(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    database = postgres.new_database()
    dav_port = free_port()
    srv = console_server(os.path.join(tmpdir_path, "srv"), settings={"DAVPortHTTP": dav_port},
                         configure_env={"ORVO_TEST_PG_STORAGE": postgres.env(database)})
    add_test_users(srv, [ALICE, BOB, CAROL], PASSWORD, groups={GROUP: [CAROL]})
    admin_password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    with running(srv, wait_for=dav_port) as http_port:
        assert wait_port(srv.ports["imap"], timeout=30), srv.output()
        # A mailbox gets its calendar and address-book home when it is first opened.
        for user in (ALICE, BOB, CAROL):
            imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
            imap.login(user, PASSWORD)
            imap.select("INBOX")
            imap.logout()
        console = "http://127.0.0.1:%d" % http_port
        dav = "http://127.0.0.1:%d" % dav_port

        assert CAL not in bobs_calendars(dav)
        run_browser_scenario(node, "console_groupware.mjs", [console, ALICE, PASSWORD, shots, "grant", BOB, GROUP],
                             shots, srv)

        # bob reads the calendar and may not write into it.
        calendars = bobs_calendars(dav)
        assert CAL in calendars, calendars
        cal_url = calendars[CAL]
        cal_id = int(re.search(r"/calendars/(\d+)/$", cal_url).group(1))
        alice_event = "%s/caldav/%s/calendars/%d/alice-event.ics" % (dav, ALICE, cal_id)
        assert curl(alice_event, ALICE, "PUT", EVENT.replace("bob-write", "alice-event"), "text/calendar") in (201, 204)
        bob_event = cal_url + "alice-event.ics"
        assert curl(bob_event, BOB, "GET") == 200
        assert curl(cal_url + "bob-write.ics", BOB, "PUT", EVENT, "text/calendar") == 403
        assert curl(bob_event, BOB, "DELETE") == 403
        # carol writes into the book through her group; bob, without a grant, may not.
        book_url = "%s/carddav/%s/contacts/%d/" % (dav, CAROL, stored_book_id(postgres, database))
        assert curl(book_url + "crew-mate.vcf", CAROL, "PUT", CARD, "text/vcard") in (201, 204)
        assert curl(book_url + "crew-mate.vcf", CAROL, "GET") == 200
        bob_book = "%s/carddav/%s/contacts/%d/" % (dav, BOB, stored_book_id(postgres, database))
        assert curl(bob_book + "bob.vcf", BOB, "PUT", CARD.replace("crew-mate", "bob"), "text/vcard") in (403, 404)

        run_browser_scenario(node, "console_groupware.mjs", [console, ALICE, PASSWORD, shots, "revoke", BOB],
                             shots, srv)
        # bob's next request no longer reaches the calendar.
        assert curl(bob_event, BOB, "GET") == 403
        assert CAL not in bobs_calendars(dav)
        assert curl(alice_event, ALICE, "GET") == 200

        run_browser_scenario(node, "console_groupware.mjs", [console, "admin", admin_password, shots, "settings"],
                             shots, srv)
        for name in ("01-calendar-added", "02-calendar-granted", "03-book-granted", "04-calendar-revoked",
                     "05-settings-typed", "06-settings-saved"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert srv.proc.poll() is None, srv.output()
