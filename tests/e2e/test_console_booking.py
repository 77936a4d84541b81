"""Resource bookings on the user console in a real browser (headless Chromium, browser/console_booking.mjs), against a
real server whose domain lives in the PostgreSQL mail storage and whose JSON-file source holds the users and a group:
the wizard books a resource that the user's group manages on a free slot with a participant and the group, the
invitation reaches the participant, each member of the group and the creator over the queue (IMAP), a second booking
of the same slot and a repeated save store nothing, and the list filters, pages and deletes."""
import datetime
import email
import email.header
import os

from conftest import SQL_STORAGES, add_test_users, console_server, imap_messages, running, wait_messages
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "booking-secret"
BOB, ANN, CAROL, DAVE = "bob@example.org", "ann@example.org", "carol@example.org", "dave@example.org"
GROUP = "Team"
RESOURCE = "Room 7"


def invitations(got):
    """The decoded subject and the calendar texts of each of the whole messages got (of imap_messages)."""
    return [(str(email.header.make_header(email.header.decode_header(m["Subject"]))),
             [part.get_payload(decode=True).decode() for part in m.walk() if part.get_content_type() == "text/calendar"])
            for _, m in got]


def test_booking_pages_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    database = postgres.new_database()
    srv = console_server(os.path.join(tmpdir_path, "srv"), configure_env={SQL_STORAGES["pg"]: postgres.env(database)})
    add_test_users(srv, [BOB, ANN, CAROL, DAVE], PASSWORD,
                   groups={"Managers": [BOB], GROUP: [CAROL, DAVE]})
    day = datetime.date.today() + datetime.timedelta(days=1)
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        def sql(statement):
            return postgres.psql(statement, database)

        # The storage makes its tables when it is first used: each user logs in once (and has a mailbox).
        for login in (BOB, ANN, CAROL, DAVE):
            imap_messages(srv.ports["imap"], login, PASSWORD)
        # The resource, as the administrator's pages store it, and 21 bookings of bob after the day.
        sql("insert into res_resources(name, description, managers_group, domain) values "
            "('%s', '', 'Managers', 'example.org')" % RESOURCE)
        sql("insert into res_bookings(name, start, finish, creator, domain) select 'filler ' || lpad(i::text, 2, '0'), "
            "'%s'::date + 2 + make_interval(hours => i), '%s'::date + 2 + make_interval(hours => i, mins => 30), "
            "'%s', 'example.org' from generate_series(0, 20) i" % (day, day, BOB))

        run_browser_scenario(node, "console_booking.mjs",
                             ["http://127.0.0.1:%d" % http_port, BOB, PASSWORD, shots, day.isoformat(), ANN, GROUP,
                              RESOURCE], shots, srv)
        for name in ("01-list", "02-date", "03-participants", "04-time", "05-saved", "06-refused", "07-page2",
                     "08-deleted"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name

        # One invitation each, the creator included, though the booking is deleted by now.
        for login in (ANN, CAROL, DAVE, BOB):
            got = invitations(wait_messages(srv.ports["imap"], login, PASSWORD, 1, whole=True))
            assert len(got) == 1, (login, got)
            subject, calendars = got[0]
            assert subject == "Уведомление о событии: \"Планёрка <img src=x onerror=alert(1)>\"", subject
            assert calendars and "METHOD:REQUEST" in calendars[0], calendars
            start = datetime.datetime.combine(day, datetime.time(10)).astimezone(datetime.timezone.utc)
            assert "DTSTART:" + start.strftime("%Y%m%dT%H%M%SZ") in calendars[0], calendars[0]
            assert "ORGANIZER:mailto:" + BOB in calendars[0].replace("\r\n ", ""), calendars[0]
        assert sql("select count(*) from res_bookings") == "0"
        assert srv.proc.poll() is None, srv.output()
