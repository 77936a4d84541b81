"""A mail user's own incoming rules made in a real browser (headless Chromium, browser/console_rules_user.mjs) on the
user console of a real server with a maildir domain: mail sent over SMTP afterwards is filed by them (IMAP): the
subject rule moves its message to F with the flag, the copy rule delivers a copy to the other mailbox, the
switched-off and the deleted rule leave theirs in the INBOX, as they do a message no rule is about."""
import imaplib
import os

import pytest

from conftest import add_test_users, console_port, console_server, imap_messages, running, send_subjects, \
    wait_messages
from consolehttp import Console, alerts
from ruleform import COND_VALUE, form_fields, listed_names, submit
from test_console_browser import browser_peers, run_browser_scenario

BOB, ANN, PASSWORD = "bob@example.org", "ann@example.org", "rules-secret"


def folder(port, login, name):
    """(subject, flags) of every message of folder name of login, in order."""
    return [(h["Subject"], flags) for flags, h in imap_messages(port, login, PASSWORD, name)]


def wait_count(port, login, name, n):
    """folder once it holds n messages or more, or as it is after 30 s."""
    return [(h["Subject"], flags) for flags, h in wait_messages(port, login, PASSWORD, n, name)]


@pytest.fixture
def server(tmpdir_path):
    """A started server of bob and ann."""
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_users(srv, [BOB, ANN], PASSWORD)
    with running(srv, wait_for=srv.ports["imap"]):
        yield srv
        assert srv.proc.poll() is None, srv.output()


def test_rules_made_in_the_browser_file_the_mail(server, tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = server
    http_port = console_port(srv)
    imap = srv.ports["imap"]
    c = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
    try:
        c.login(BOB, PASSWORD)
        assert c.create("F")[0] == "OK"
    finally:
        c.logout()

    run_browser_scenario(node, "console_rules_user.mjs",
                         ["http://127.0.0.1:%d" % http_port, BOB, PASSWORD, ANN, shots], shots, srv)
    for name in ("01-empty", "02-created", "03-editor", "03-edited", "04-reordered", "05-disabled", "06-deleted",
                 "07-final"):
        assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name

    subjects = ["XFLAG one", "YCOPY two", "ZOFF three", "<img src=x onerror=alert(1)> four", "plain five"]
    send_subjects(srv, BOB, subjects)

    inbox = wait_count(imap, BOB, "INBOX", 4)
    # Deliveries run in parallel: the order in the folder is not the order sent.
    assert sorted(m[0] for m in inbox) == sorted(subjects[1:]), inbox
    assert all("\\Flagged" not in m[1] for m in inbox), inbox
    filed = folder(imap, BOB, "F")
    assert [(m[0], "\\Flagged" in m[1]) for m in filed] == [("XFLAG one", True)], filed
    copies = wait_count(imap, ANN, "INBOX", 1)
    assert [m[0] for m in copies] == ["YCOPY two"], copies


@pytest.fixture
def bob_console(server):
    """The server, and bob logged in on its user console (over HTTP)."""
    return server, Console(console_port(server), PASSWORD, user=BOB)


def test_a_switched_off_rule_is_saved_only_when_the_engine_runs_it(bob_console):
    """A rule saved switched off must be one that can be switched on: a size the engine cannot read is refused with
    its reason, also for a switched-off rule, and nothing is stored."""
    srv, con = bob_console
    page = submit(con, con.post("rule_edit", rule_num="0"), service={"change_cond_0": "size"})
    page = submit(con, page, rows={(COND_VALUE, 0): "many"}, rule_name="Off and broken", rule_disabled="true")
    assert alerts(page)[0].startswith("Правило не может быть выполнено почтовым сервером"), page
    assert form_fields(page)["rule_name"] == "Off and broken"
    assert listed_names(con.post("rules")) == []
    # The same rule with a size the engine reads is stored switched off.
    page = submit(con, page, rows={(COND_VALUE, 0): "100K"})
    assert listed_names(page) == ["Off and broken"], alerts(page) or page
    assert "btn btn-outline-secondary" in page


def test_a_rule_name_keeps_what_was_typed(bob_console):
    """Colons, ampersands, quotes and markup of a typed rule name stay through the form's rebuild, the save, the
    edit page and a second save; the pages show them as text; the rule so named files bob's mail (IMAP)."""
    srv, con = bob_console
    name = 'Bob\'s "VIP": A&B <i>x</i>'
    page = submit(con, con.post("rule_edit", rule_num="0"), service={"change_cond_0": "Subject"})
    page = submit(con, page, rows={(COND_VALUE, 0): "VIPMARK"}, rule_name=name,
                  service={"change_act_0": "mark_as_flagged"})
    assert form_fields(page)["rule_name"] == name, page
    page = submit(con, page)
    assert listed_names(page) == [name], alerts(page) or page
    assert "<i>x</i>" not in page
    edit = con.post("rule_edit", rule_num="1")
    assert form_fields(edit)["rule_name"] == name and "<i>x</i>" not in edit, edit
    assert listed_names(submit(con, edit)) == [name]

    send_subjects(srv, BOB, ["VIPMARK one"])
    inbox = wait_count(srv.ports["imap"], BOB, "INBOX", 1)
    assert [(m[0], "\\Flagged" in m[1]) for m in inbox] == [("VIPMARK one", True)], inbox
