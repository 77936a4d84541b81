"""Who is mailed for whom in calendar scheduling, with python3-caldav against
orvo_server on a PostgreSQL-backed domain: the organizer's invitation reaches
his attendees' mailboxes; an attendee who files his copy with his answer
mails only the organizer, a reply; nobody writes for another organizer."""
import email
import imaplib
import re
import time
import urllib.parse
from datetime import datetime, timezone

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
