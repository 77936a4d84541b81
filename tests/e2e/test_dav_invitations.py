"""Who is mailed for whom in calendar scheduling, with python3-caldav against
orvo_server on a PostgreSQL-backed domain: the organizer's invitation reaches
his attendees' mailboxes; an attendee who files his copy with his answer
mails only the organizer, a reply; nobody writes for another organizer; an
attendee of another mail system answers by mail in each shape that mail
clients send."""
import email
import email.policy
import imaplib
import re
import smtplib
import time
import urllib.parse
from datetime import datetime, timedelta, timezone
from email.message import EmailMessage

import pytest

from consolehttp import Console, alerts, field_value
from conftest import start_dav_server
from test_dav_clients import PASSWORD, Receiver, caldav_client, curl, event

ALICE, BOB, CAROL = "alice@example.org", "bob@example.org", "carol@example.org"


@pytest.fixture
def dav(tmpdir_path, postgres):
    receiver = Receiver()
    srv = start_dav_server(tmpdir_path, postgres.env(postgres.new_database()), [ALICE, BOB, CAROL], PASSWORD,
                           "127.0.0.1:%d" % receiver.port)
    srv.receiver = receiver
    yield srv
    receiver.stop()
    assert srv.stop() == 0, srv.output()


def inbox(srv, user):
    """The calendar texts (METHOD and all) of the messages in the user's INBOX, in order."""
    imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
    try:
        imap.login(user, PASSWORD)
        imap.select("INBOX")
        _, data = imap.search(None, "ALL")
        out = []
        for num in data[0].split():
            _, msg = imap.fetch(num, "(RFC822)")
            parsed = email.message_from_bytes(msg[0][1])
            cals = [p for p in parsed.walk() if p.get_content_type() == "text/calendar"]
            out.append(cals[0].get_payload(decode=True).decode() if cals else "")
        return out
    finally:
        imap.logout()


def wait_for(srv, what, check, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.3)
    pytest.fail("no %s: %s" % (what, srv.output()[-3000:]))


def unfolded(ics):
    """The content lines of a calendar text, whatever its line ends."""
    return [line for line in ics.replace("\r\n", "\n").replace("\n ", "").split("\n") if line]


def status_of(ics, attendee):
    """The PARTSTAT values of the attendee's ATTENDEE lines."""
    return [p.split("=", 1)[1] for line in unfolded(ics)
            if line.startswith("ATTENDEE") and line.lower().endswith("mailto:" + attendee)
            for p in line.split(":", 1)[0].split(";") if p.startswith("PARTSTAT=")]


def answered(ics, attendee, status):
    """The calendar as the attendee's client files it: without METHOD, with his status."""
    lines = [line for line in unfolded(ics) if not line.startswith("METHOD:")]
    out = []
    for line in lines:
        if line.startswith("ATTENDEE") and line.lower().endswith("mailto:" + attendee):
            params = [p for p in line.split(":", 1)[0].split(";") if not p.startswith("PARTSTAT=")]
            line = ";".join(params + ["PARTSTAT=" + status]) + ":mailto:" + attendee
        out.append(line)
    return "\r\n".join(out) + "\r\n"


def test_an_attendee_accepting_mails_only_the_organizer(dav):
    start = datetime(2027, 6, 7, 9, tzinfo=timezone.utc)
    alice_cal = caldav_client(dav, ALICE).principal().calendars()[0]
    alice_cal.save_event(event("meet1", start, summary="Plan", attendees=[BOB, CAROL], organizer=ALICE))
    invitation = wait_for(dav, "invitation for bob", lambda: inbox(dav, BOB))
    assert len(invitation) == 1 and "METHOD:REQUEST" in invitation[0], invitation
    wait_for(dav, "invitation for carol", lambda: inbox(dav, CAROL))

    # bob's client files the invitation in his calendar with his answer.
    bob_cal = caldav_client(dav, BOB).principal().calendars()[0]
    bob_cal.save_event(answered(invitation[0], BOB, "ACCEPTED"))
    replies = wait_for(dav, "reply for alice", lambda: inbox(dav, ALICE))
    assert len(replies) == 1, replies
    reply = unfolded(replies[0])
    assert "METHOD:REPLY" in reply and "UID:meet1" in reply, reply
    assert [line for line in reply if line.startswith("ATTENDEE")] == ["ATTENDEE;PARTSTAT=ACCEPTED:mailto:" + BOB]
    stored = alice_cal.event_by_uid("meet1").data
    assert status_of(stored, BOB) == ["ACCEPTED"] and status_of(stored, CAROL) == ["NEEDS-ACTION"], stored

    # bob files it again unchanged: no further mail. Then nobody has more
    # than the one mail that was his, and nothing left for the smart host.
    bob_cal.save_event(answered(invitation[0], BOB, "ACCEPTED"))
    time.sleep(3)
    assert [len(inbox(dav, u)) for u in (ALICE, BOB, CAROL)] == [1, 1, 1]
    assert dav.receiver.messages == []


def test_nobody_writes_for_another_organizer(dav):
    """carol knows the meeting's UID and files it, under alice's name and with
    her own text, without being one of its attendees: refused, nobody mailed."""
    start = datetime(2027, 6, 8, 9, tzinfo=timezone.utc)
    caldav_client(dav, ALICE).principal().calendars()[0].save_event(
        event("meet2", start, summary="Plan", attendees=[BOB], organizer=ALICE))
    wait_for(dav, "invitation for bob", lambda: inbox(dav, BOB))
    carol_cal = caldav_client(dav, CAROL).principal().calendars()[0]
    path = urllib.parse.urlparse(str(carol_cal.url)).path + "meet2.ics"
    status, _, body = curl(dav, "PUT", path, user=CAROL, headers=["Content-Type: text/calendar"],
                           body=event("meet2", start, summary="Moved to the roof", attendees=[BOB], organizer=ALICE))
    assert status == 403 and "valid-organizer" in body, body
    time.sleep(3)
    assert len(inbox(dav, BOB)) == 1
    assert inbox(dav, ALICE) == [] and inbox(dav, CAROL) == []


def senders(srv, user):
    """The From fields of the messages in the user's INBOX, in order."""
    imap = imaplib.IMAP4("127.0.0.1", srv.ports["imap"])
    try:
        imap.login(user, PASSWORD)
        imap.select("INBOX", readonly=True)
        _, data = imap.search(None, "ALL")
        return [email.message_from_bytes(imap.fetch(n, "(BODY.PEEK[HEADER.FIELDS (FROM)])")[1][0][1])["From"]
                for n in data[0].split()]
    finally:
        imap.logout()


def test_invitations_come_from_the_calendar_sender_saved_on_the_console(dav):
    """The calendar settings take only a local part for the sender of invitations ("x y@evil.test" would make
    "From: x y@evil.test@example.org"): refused with the field named, nothing stored; a good one, stored in small
    letters, is the sender of the next invitation."""
    ini = open(dav.ini).read()
    con = Console(int(re.search(r"httpPort = (\d+)", ini).group(1)), re.search(r"adminPassword = (\S+)", ini).group(1))
    form = {"AllowFreebusy": "on", "ShowFromNWeeks": "2", "ShowToNWeeks": "52"}
    for bad in ("x y@evil.test", "a@b", "<x>", "two..dots"):
        page = con.post("cals_settings_update", CalSenderLP=bad, **form)
        assert any("CalSenderLP" in a and "«%s»" % bad in a for a in alerts(page)), (bad, alerts(page))
        assert field_value(page, "CalSenderLP") == bad, page
    assert "Общие настройки календарей" in con.post("cals_settings")
    assert field_value(con.post("cals_settings"), "CalSenderLP") == "calendars"

    assert "Календари" in con.post("cals_settings_update", CalSenderLP="Invites", **form)
    assert field_value(con.post("cals_settings"), "CalSenderLP") == "invites"
    start = datetime(2027, 6, 9, 9, tzinfo=timezone.utc)
    caldav_client(dav, ALICE).principal().calendars()[0].save_event(
        event("meet3", start, summary="Plan", attendees=[BOB], organizer=ALICE))
    assert wait_for(dav, "invitation for bob", lambda: senders(dav, BOB)) == ["invites@example.org"]


GUEST = "guest@elsewhere.test"


def guest_reply(uid, status, name="Guest"):
    return "\r\n".join(["BEGIN:VCALENDAR", "VERSION:2.0", "METHOD:REPLY", "PRODID:-//e2e//EN", "BEGIN:VEVENT",
                        "UID:" + uid, "DTSTAMP:20261201T000000Z", "DTSTART:20270301T090000Z",
                        "ORGANIZER:mailto:" + ALICE, "ATTENDEE;CN=%s;PARTSTAT=%s:mailto:%s" % (name, status, GUEST),
                        "END:VEVENT", "END:VCALENDAR", ""])


def whole(ics, **how):
    """The reply as the whole body of the message."""
    msg = EmailMessage()
    msg.set_content(ics, subtype="calendar", params={"method": "REPLY"}, **how)
    return msg


def alternative(ics):
    """A text and the reply as alternatives of one another."""
    msg = EmailMessage()
    msg.set_content("Guest has accepted.")
    msg.add_alternative(ics, subtype="calendar", params={"method": "REPLY"})
    return msg


def mixed_inline(ics):
    """The alternative inside a multipart/mixed, without a file."""
    msg = alternative(ics)
    msg.make_mixed()
    return msg


def mixed_attached(ics):
    """A text and the reply attached as invite.ics."""
    msg = EmailMessage()
    msg.set_content("Guest has accepted.")
    msg.add_attachment(ics.encode(), maintype="application", subtype="ics", filename="invite.ics")
    return msg


# (shape, message for a calendar text, status the reply carries, the guest's name in it)
REPLY_SHAPES = [
    ("the whole body", lambda ics: whole(ics, cte="7bit"), "ACCEPTED", "Guest"),
    ("the whole body in base64", lambda ics: whole(ics, cte="base64"), "DECLINED", "Guest"),
    ("the whole body in quoted-printable, Latin-1",
     lambda ics: whole(ics, charset="iso-8859-1", cte="quoted-printable"), "TENTATIVE", "José Müller"),
    ("multipart/alternative", alternative, "ACCEPTED", "Guest"),
    ("multipart/mixed of an alternative", mixed_inline, "DECLINED", "José"),
    ("multipart/mixed with an .ics attachment", mixed_attached, "TENTATIVE", "José"),
]


def mail_to_calendars(srv, msg):
    """Mails msg from the guest to the calendar address; the queue id the server answered."""
    msg["From"], msg["To"], msg["Subject"] = GUEST, "calendars@example.org", "Reply"
    with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=30) as smtp:
        smtp.ehlo()
        assert smtp.mail(GUEST)[0] == 250 and smtp.rcpt("calendars@example.org")[0] == 250
        code, text = smtp.data(msg.as_bytes(policy=email.policy.SMTP))
    assert code == 250, text
    return text.decode().rsplit(" ", 1)[1]


def queue_line(mid, text):
    return "[SMTP queue MID=%s] => calendars@example.org %s" % (mid, text)


def test_mailed_replies_in_every_shape(dav):
    start = datetime(2027, 3, 1, 9, tzinfo=timezone.utc)
    alice_cal = caldav_client(dav, ALICE).principal().calendars()[0]
    sent = []
    for i, (shape, form, status, name) in enumerate(REPLY_SHAPES):
        uid = "shape%d" % i
        alice_cal.save_event(event(uid, start + timedelta(days=i), attendees=[GUEST], organizer=ALICE))
        assert status_of(alice_cal.event_by_uid(uid).data, GUEST) == ["NEEDS-ACTION"]
        sent.append((shape, uid, status, mail_to_calendars(dav, form(guest_reply(uid, status, name)))))

    def statuses():
        return {shape: status_of(alice_cal.event_by_uid(uid).data, GUEST)[0] for shape, uid, _, _ in sent}
    want = {shape: status for shape, _, status, _ in sent}
    deadline = time.time() + 30
    while statuses() != want and time.time() < deadline:
        time.sleep(0.5)
    assert statuses() == want, dav.output()[-3000:]
    log = dav.output()
    assert [shape for shape, _, _, mid in sent if queue_line(mid, "receive calendar event reply OK") not in log] == []

    # A reply for an event nobody has is delivered and changes nothing: no "OK".
    mid = mail_to_calendars(dav, whole(guest_reply("no-such-event", "ACCEPTED"), cte="7bit"))
    wait_for(dav, "delivery of the reply for no event", lambda: queue_line(
        mid, "calendar event reply ignored: no event of that ORGANIZER in the domain") in dav.output())
    assert queue_line(mid, "receive calendar event reply OK") not in dav.output()
    assert statuses() == want
