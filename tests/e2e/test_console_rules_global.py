"""The administrator's global rules made in a real browser (headless Chromium, browser/console_rules_global.mjs) on
a real server with a maildir domain: for the global incoming, the global outgoing and the address rules three rules
each are made, one renamed, two reordered, one switched off and one deleted. Mail sent over SMTP afterwards shows
their effect where it lands: the incoming rule flags its message in the INBOX (IMAP) while the switched-off and the
deleted rule leave theirs unseen; the outgoing rule refuses mail to its recipient in the SMTP
reply while mail for the switched-off rule's recipient is delivered; the address rule's rewritten sender is the
delivered message's Return-Path; a message for the premoderated recipient is held for its moderator and delivered
once the moderator sends it on with its tag."""
import json
import os
import re
import smtplib

from conftest import add_test_users, console_server, imap_messages, running, send_subjects, wait_messages
from consolehttp import Console, alerts
from ruleform import ACT_VALUE, COND_OPERATOR, COND_VALUE, listed_names, submit
from test_console_browser import browser_peers, run_browser_scenario

BOB, ANN, CARL, DAN, PASSWORD = "bob@example.org", "ann@example.org", "carl@example.org", "dan@example.org", "rules-secret"

RULES = {
    "incoming": [
        {"name": "Flag G", "cond": ["Subject", "=", "GFLAG"], "acts": [["to_folder", "INBOX"], ["mark_as_flagged", ""]]},
        {"name": "Seen S", "cond": ["Subject", "=", "GSEEN"], "acts": [["to_folder", "INBOX"], ["mark_as_seen", ""]]},
        {"name": "Gone in", "cond": ["Subject", "=", "GGONE"], "acts": [["to_folder", "INBOX"], ["mark_as_seen", ""]]},
    ],
    "outgoing": [
        {"name": "Block ann", "cond": ["to", "==", ANN], "acts": [["reject_any", ""]]},
        {"name": "Block carl", "cond": ["to", "==", CARL], "acts": [["reject_any", ""]]},
        {"name": "Gone out", "cond": ["to", "==", BOB], "acts": [["reject_any", ""]]},
        {"name": "Moderate dan", "cond": ["to", "==", DAN], "acts": [["premoderation", ANN]]},
    ],
    "address": [
        {"name": "From net", "cond": ["from", "$", "@example.net"],
         "acts": [["transform_from_address", "@example.net => @rewritten.test"]]},
        {"name": "To carl", "cond": ["to", "==", CARL], "acts": [["transform_to_address", "%s => %s" % (CARL, ANN)]]},
        {"name": "Gone addr", "cond": ["from", "$", "@gone.test"], "acts": [["transform_from_address", "@gone.test => @x.test"]]},
    ],
}


def summary(got):
    """(subject, flags, Return-Path, From) of each of the messages got (of imap_messages)."""
    # Examined, a message no session has selected yet stays \Recent.
    return [(h["Subject"], [f for f in flags if f != "\\Recent"], h["Return-Path"], h["From"]) for flags, h in got]


def folder(port, login, name):
    """(subject, flags, Return-Path, From) of every message of folder name of login, in order."""
    return summary(imap_messages(port, login, PASSWORD, name))


def wait_count(port, login, name, n):
    """folder once it holds n messages or more, or as it is after 30 s."""
    return summary(wait_messages(port, login, PASSWORD, n, name))


def test_global_rules_made_in_the_browser_act_on_mail(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_users(srv, [BOB, ANN, CARL, DAN], PASSWORD)
    password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        imap = srv.ports["imap"]
        run_browser_scenario(node, "console_rules_global.mjs",
                             ["http://127.0.0.1:%d" % http_port, password, shots, "example.org", json.dumps(RULES)],
                             shots, srv)
        shown = sorted(f for f in os.listdir(shots) if f.endswith(".png"))
        assert len([f for f in shown if f != "failure.png"]) == 15, shown

        subjects = ["GFLAG one", "GSEEN two", "GGONE three", "plain four"]
        send_subjects(srv, BOB, subjects)
        inbox = wait_count(imap, BOB, "INBOX", 4)
        # Deliveries run in parallel: the order in the folder is not the order sent.
        assert sorted((m[0], m[1]) for m in inbox) == [
            ("GFLAG one", ["\\Flagged"]), ("GGONE three", []), ("GSEEN two", []), ("plain four", [])], inbox
        # The address rule rewrote the envelope sender of every message from example.net.
        assert all("someone@rewritten.test" in (m[2] or "") for m in inbox), inbox

        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            s.login(BOB, PASSWORD)
            for rcpt, subject, refused in ((ANN, "to ann", True), (CARL, "to carl", False)):
                assert s.mail(BOB)[0] == 250
                assert s.rcpt(rcpt)[0] == 250
                code, msg = s.data(("Subject: %s\r\n\r\nhello\r\n" % subject).encode())
                if refused:
                    assert code >= 500 and b"Block ann" in msg, (code, msg)
                else:
                    assert code == 250, (code, msg)
        assert [m[0] for m in wait_count(imap, CARL, "INBOX", 1)] == ["to carl"]

        # Mail to dan is held for ann: she gets the copy with the moderation tag; sent on by her (logged in) with
        # the tag, dan gets it from bob without the tag.
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            s.login(BOB, PASSWORD)
            assert s.sendmail(BOB, [DAN], b"From: bob@example.org\r\nSubject: held for dan\r\n\r\nhello\r\n") == {}
        held = wait_count(imap, ANN, "INBOX", 1)
        assert len(held) == 1 and held[0][0].startswith("held for dan [ORVO-MODERATION-ID: "), held
        assert folder(imap, DAN, "INBOX") == []
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            s.login(ANN, PASSWORD)
            released = "From: ann@example.org\r\nSubject: %s\r\n\r\nhello\r\n" % held[0][0]
            assert s.sendmail(ANN, [DAN], released.encode()) == {}
        got = wait_count(imap, DAN, "INBOX", 1)
        assert [(m[0], m[3]) for m in got] == [("held for dan", BOB)], got
        assert srv.proc.poll() is None, srv.output()


def test_a_copy_the_outgoing_rules_block_is_refused(tmpdir_path):
    """A global incoming rule's copy to an outside address leaves the server past the domain's outgoing rules: with
    an outgoing rule that refuses mail to thief@evil.test (bob's message to it is refused over SMTP), a copy to that
    address is refused on the page with the refusing rule named and nothing is stored; a copy elsewhere is saved."""
    thief = "thief@evil.test"
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_users(srv, [BOB], PASSWORD)
    password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    with running(srv, wait_for=srv.ports["smtp"]) as http_port:
        con = Console(http_port, password)
        scope = {"mail_domain": "example.org"}
        page = con.post("rules_outgoing_global_rule_edit", rule_num="0", **scope)
        page = submit(con, page, service={"change_act_0": "reject_any"})
        page = submit(con, page, rows={(COND_OPERATOR, 0): "==", (COND_VALUE, 0): thief}, rule_name="No thief")
        assert listed_names(page) == ["No thief"], alerts(page) or page
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.login(BOB, PASSWORD)
            assert s.mail(BOB)[0] == 250 and s.rcpt(thief)[0] == 250
            code, msg = s.data(b"Subject: out\r\n\r\nhello\r\n")
            assert code >= 500 and b"No thief" in msg, (code, msg)

        for target, name, listed in ((thief, "To thief", []), ("friend@far.test", "To friend", ["To friend"])):
            page = submit(con, con.post("rules_global_rule_edit", rule_num="0", **scope),
                          service={"change_act_0": "copy_to"})
            page = submit(con, page, rows={(COND_VALUE, 0): "someone@example.net", (ACT_VALUE, 0): target},
                          rule_name=name)
            if not listed:
                assert alerts(page)[0].startswith(
                    "Пересылка на адрес %s запрещена правилом исходящих писем No thief" % thief), page
            assert listed_names(con.post("rules_global_list", **scope)) == listed, alerts(page) or page
        assert srv.proc.poll() is None, srv.output()
