# Internal dates on every mail storage: APPEND keeps the zone of its
# date-time, FETCH INTERNALDATE answers in that zone, SEARCH BEFORE, ON and
# SINCE take the day in it, and COPY keeps both; a message delivered, or
# appended without a date-time, gets the server's zone at that moment. The
# server runs in a zone whose day is not the UTC day at the time of the test,
# so that a day taken in UTC shows.
import datetime
import os
import re
import smtplib
import subprocess
import time

import pytest

from conftest import SQL_STORAGES, wait_port
from imapwire import UserServer

USER = "wire@example.org"
INTERNALDATE = re.compile(rb'INTERNALDATE "([^"]+)"')


def server_zone():
    """(TZ value, minutes east of UTC) of a zone whose day differs from the
    UTC day now, at least an hour away from its midnight."""
    hour = datetime.datetime.now(datetime.timezone.utc).hour
    return ("ORV+12", -12 * 60) if hour < 11 else ("ORV-14", 14 * 60)


@pytest.fixture
def zoned_server(tmpdir_path, storage, monkeypatch):
    tz, offset = server_zone()
    srv = UserServer(tmpdir_path, storage, users=(USER,))
    monkeypatch.setenv("TZ", tz)
    srv.start(wait_for=srv.ports["imap"])
    # The test delivers over SMTP too, whose listener starts beside IMAP's.
    assert wait_port(srv.ports["smtp"], timeout=30), srv.output()[-4000:]
    yield srv, offset
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def msg(subject, date):
    return b"From: a@example.net\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\n\r\nbody\r\n" % (
        USER.encode(), subject, date)


def imap_day(d):
    return "%d-%s-%d" % (d.day, d.strftime("%b"), d.year)


def search(w, key):
    r = w.cmd("SEARCH " + key).ok()
    (line,) = r.lines("SEARCH")
    return {int(n) for n in line.split()[2:]}


def internaldates(w):
    r = w.cmd("FETCH 1:* (INTERNALDATE)").ok()
    return [INTERNALDATE.search(u).group(1).decode() for u in r.lines("FETCH")]


def test_internal_date_keeps_its_zone_through_append_fetch_search_and_copy(zoned_server, storage):
    srv, offset = zoned_server
    # 1: delivered over SMTP, at the server's offset.
    with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=20) as s:
        s.sendmail("a@example.net", [USER], msg(b"delivered", b"Mon, 1 Jan 2001 12:00:00 +0000"))
    w = srv.wire()
    deadline = time.time() + 20
    while b"MESSAGES 1" not in w.cmd("STATUS INBOX (MESSAGES)").ok().untagged[0]:
        assert time.time() < deadline, srv.output()[-3000:]
        time.sleep(0.1)
    # 2: just after midnight two hours east of UTC (22:30 of the day before in
    # UTC); 3: just before midnight five hours west (04:30 of the day after).
    east, west = "25-Mar-2007 00:30:00 +0200", "24-Mar-2007 23:30:00 -0500"
    w.cmd(['APPEND INBOX () "%s" ' % east, msg(b"east", b"Sun, 25 Mar 2007 00:30:00 +0200")]).ok()
    w.cmd(['APPEND INBOX () "%s" ' % west, msg(b"west", b"Sat, 24 Mar 2007 23:30:00 -0500")]).ok()
    # 4: appended without a date-time.
    w.cmd(["APPEND INBOX () ", msg(b"now", b"Mon, 1 Jan 2001 12:00:00 +0000")]).ok()
    zone = datetime.timezone(datetime.timedelta(minutes=offset))
    today = datetime.datetime.now(zone).date()
    utc_today = datetime.datetime.now(datetime.timezone.utc).date()
    assert today != utc_today
    day = datetime.timedelta(days=1)

    w.cmd("SELECT INBOX").ok()
    w.cmd("CREATE Kept").ok()
    w.cmd("UID COPY 1:* Kept").ok()
    sign = "+" if offset >= 0 else "-"
    zone_text = "%s%02d%02d" % (sign, abs(offset) // 60, abs(offset) % 60)
    cases = [
        ("ON 24-Mar-2007", {3}),
        ("ON 25-Mar-2007", {2}),
        ("ON 23-Mar-2007", set()),
        ("ON 26-Mar-2007", set()),
        ("SINCE 25-Mar-2007", {1, 2, 4}),
        ("SINCE 24-Mar-2007", {1, 2, 3, 4}),
        ("BEFORE 25-Mar-2007", {3}),
        ("BEFORE 24-Mar-2007", set()),
        ("ON " + imap_day(today), {1, 4}),
        ("ON " + imap_day(utc_today), set()),
        ("SINCE " + imap_day(today), {1, 4}),
        ("SINCE " + imap_day(today + day), set()),
        ("BEFORE " + imap_day(today), {2, 3}),
        ("BEFORE " + imap_day(today + day), {1, 2, 3, 4}),
        # The Date field's own day, its time and zone disregarded.
        ("SENTON 25-Mar-2007", {2}),
        ("SENTON 24-Mar-2007", {3}),
        ("SENTSINCE 25-Mar-2007", {2}),
        ("SENTBEFORE 25-Mar-2007", {1, 3, 4}),
        ("NOT ON 25-Mar-2007 SINCE 24-Mar-2007 BEFORE 26-Mar-2007", {3}),
    ]
    want = dict(cases)
    # Messages 1 and 4: the day and the zone of the server (their time is the
    # moment of the test).
    want.update({"INTERNALDATE 1": (today, zone_text), "INTERNALDATE 2": east, "INTERNALDATE 3": west,
                 "INTERNALDATE 4": (today, zone_text)})
    for folder in ("INBOX", "Kept"):
        w.cmd("SELECT " + folder).ok()
        got = {key: search(w, key) for key, _ in cases}
        for n, text in enumerate(internaldates(w), 1):
            if n in (1, 4):
                text = (datetime.datetime.strptime(text, "%d-%b-%Y %H:%M:%S %z").date(), text.split(" ")[-1])
            got["INTERNALDATE %d" % n] = text
        assert got == want, folder

    # A message stored before the zone was kept: its stored instant, shown in
    # the server's zone, its day in UTC.
    w.cmd("CREATE Old").ok()
    w.cmd(['APPEND Old () "%s" ' % east, msg(b"old", b"Sun, 25 Mar 2007 00:30:00 +0200")]).ok()
    forget_zone(srv, storage, "Old")
    w.cmd("SELECT Old").ok()
    instant = datetime.datetime(2007, 3, 24, 22, 30, tzinfo=datetime.timezone.utc)
    old_cases = [("ON 24-Mar-2007", {1}), ("ON 25-Mar-2007", set()), ("SINCE 25-Mar-2007", set())]
    got = {key: search(w, key) for key, _ in old_cases}
    got["INTERNALDATE"] = internaldates(w)
    assert got == dict(old_cases, INTERNALDATE=[instant.astimezone(zone).strftime("%d-%b-%Y %H:%M:%S %z")])
    w.close()


def forget_zone(srv, storage, folder):
    """Takes the recorded zone off the messages of folder, as they were stored
    before: maildir files named without it, SQL rows without the offset."""
    if srv.storage == "maildir":
        (cur,) = [os.path.join(d, "cur") for d, _, _ in os.walk(srv.dirs["mail"]) if os.path.basename(d) == "." + folder]
        for name in os.listdir(cur):
            base, rest = name.split(":", 1)
            os.rename(os.path.join(cur, name), os.path.join(cur, re.sub(r"_[ew]\d{4}$", "", base) + ":" + rest))
        return
    host, port, db, user, password = storage[SQL_STORAGES[srv.storage]].split("|")

    def psql(query):
        r = subprocess.run(["psql", "-X", "-A", "-t", "-h", host, "-p", port, "-U", user, "-d", db, "-c", query],
                           capture_output=True, text=True, timeout=30, env=dict(os.environ, PGPASSWORD=password))
        assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    prefix = psql("select prefix from mailboxes where email = '%s'" % USER)
    psql('update "%s_message" set date_offset = null where folder_id = '
         '(select id from "%s_folder" where name = \'%s\')' % (prefix, prefix, folder))
