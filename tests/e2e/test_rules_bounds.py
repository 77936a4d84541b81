"""The bounds of mail rules on the real server with a maildir domain: a rule of more conditions, or a list of more
rules, than the editors store is refused by the console form and, stored before the bound existed, is not run at
delivery; the copies and redirects of one delivery take at most 100 recipients into the queue; a redirect or copy
value holding a list of addresses is refused by the form and skipped at delivery; and one mailbox whose deliveries
stall holds only its share of the local delivery workers, so another user's mail goes on."""
import asyncio
import email
import imaplib
import json
import os
import threading
import time

import pytest

from conftest import RealServer, add_test_users, console_port, free_port, send_subjects, set_server_settings, \
    wait_port
from test_console_dkim import Console
from test_console_rules_global import PASSWORD, folder
from test_queue_fairness import queued_rcpts, silent_dns  # noqa: F401 (a fixture)

BOB, ANN, CARL, DAN = "bob@example.org", "ann@example.org", "carl@example.org", "dan@example.org"


def rule(name, conds, acts, op="or"):
    return {"Name": name, "Disabled": False, "Condition": {"Op": op, "Conditions": conds}, "Action": {"Actions": acts}}


def wait_subject(srv, login, subject, name="INBOX", timeout=60):
    """(subject, flags) of the message of that subject in folder name of login, once it is there."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = [m[:2] for m in folder(srv.ports["imap"], login, name) if m[0] == subject]
        if got:
            return got[0]
        time.sleep(0.3)
    raise AssertionError("%s not in %s of %s:\n%s" % (subject, name, login, srv.output()[-3000:]))


def rules_file(srv, login):
    """The path of the rule file of login's mailbox (made at its first delivery)."""
    send_subjects(srv, login, ["warm-up"])
    wait_subject(srv, login, "warm-up")
    local = login.split("@")[0]
    for root, _, files in os.walk(srv.dirs["mail"]):
        if "orvo_rules.json" in files and local in os.path.relpath(root, srv.dirs["mail"]).split(os.sep):
            return os.path.join(root, "orvo_rules.json")
    raise AssertionError("no rule file of %s under %s" % (login, srv.dirs["mail"]))


def store_rules(path, rules):
    with open(path + ".tmp", "w") as f:
        json.dump(rules, f)
    os.replace(path + ".tmp", path)


@pytest.fixture
def server(tmpdir_path, silent_dns, monkeypatch):
    monkeypatch.setenv("ORVO_DNS_SERVERS", silent_dns)
    srv = RealServer(tmpdir_path)
    add_test_users(srv, [BOB, ANN, CARL, DAN], PASSWORD)
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    srv.start(wait_for=srv.ports["imap"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


def test_copies_and_redirects_of_one_delivery_take_at_most_100_recipients(server):
    # bob: 150 copies out, then a redirect; carl: a redirect to a list of addresses.
    store_rules(rules_file(server, BOB), [
        rule("many copies", [["all"]], [["copy_to", "c%03d@remote.test" % i] for i in range(150)]),
        rule("then away", [["all"]], [["redirect_to", "away@remote.test"]]),
    ])
    store_rules(rules_file(server, CARL), [
        rule("to a list", [["all"]], [["redirect_to", "a@x.test,b@y.test"]]),
        rule("copy to a list", [["all"]], [["copy_to", "c@x.test; d@y.test"]]),
    ])
    send_subjects(server, BOB, ["fan out"])
    send_subjects(server, CARL, ["to many at once"])

    # The redirect beyond the bound is not queued: the message stays with bob.
    wait_subject(server, BOB, "fan out")
    # Rules with a list of addresses are skipped: carl keeps his message.
    wait_subject(server, CARL, "to many at once")
    # The first 100 copies wait in the queue (their look-ups never end); nothing else was queued.
    rcpts = sorted(queued_rcpts(server))
    assert rcpts == ["c%03d@remote.test" % i for i in range(100)], (len(rcpts), rcpts[-3:])
    log = server.output()
    assert "not queued: copies and redirects of one message take at most 100 recipients" in log, log[-3000:]
    assert "Rule \"to a list\" skipped: invalid email" in log, log[-3000:]


def test_rules_beyond_the_bounds_stored_earlier_are_not_run(server):
    imap = imaplib.IMAP4("127.0.0.1", server.ports["imap"], timeout=10)
    try:
        imap.login(DAN, PASSWORD)
        assert imap.create("F")[0] == "OK"
    finally:
        imap.logout()
    needle = [["body", "=", "word%02d" % i] for i in range(49)] + [["body", "=", "needle"]]
    never = [["header", "Subject", "==", "never %d" % i] for i in range(3)]
    store_rules(rules_file(server, DAN), [
        rule("fifty body words", needle, [["copy_to_folder", "F"]]),
        rule("fifty-one", [["all"]] + [["body", "=", "w%02d" % i] for i in range(50)], [["mark_as_seen", ""]]),
    ] + [rule("filler %d" % i, never, [["stop", ""]]) for i in range(98)] + [
        rule("the 101st", [["all"]], [["mark_as_flagged", ""]]),
    ])
    text = "".join("line %d of a long message\r\n" % i for i in range(20000)) + "the NEEDLE at the end\r\n"
    send_subjects(server, DAN, ["bounded"], body=text)

    assert wait_subject(server, DAN, "bounded", "F") == ("bounded", [])
    # Neither the rule of 51 conditions nor the 101st rule ran.
    assert wait_subject(server, DAN, "bounded") == ("bounded", [])
    log = server.output()
    assert "Rule \"fifty-one\" skipped: too many conditions" in log, log[-3000:]
    assert "Rules after the first 100 skipped: the list holds 101." in log, log[-3000:]


# ---- the console form

def b64name(kind, idx, row):
    import base64
    desc = json.dumps({"type": kind, "idx": idx, "kw": row}, ensure_ascii=False, separators=(",", ":"))
    return base64.urlsafe_b64encode(desc.encode()).decode()


def rule_fields(name, conds, acts):
    """The fields of a submission of the rule form: conds of ["body", "=", word], acts of [keyword, value]."""
    f = {"rule_name": name, "cond_op": "or", "rule_disabled": "false"}
    for i, (kw, op, val) in enumerate(conds):
        row = [kw, "=", ""]
        f[b64name(1, i, row)] = kw
        f[b64name(2, i, row)] = op
        f[b64name(3, i, row)] = val
    for i, (kw, val) in enumerate(acts):
        row = [kw, ""]
        f[b64name(4, i, row)] = kw
        f[b64name(5, i, row)] = val
    return f


def test_the_rule_form_refuses_what_the_bounds_exclude(tmpdir_path):
    srv = RealServer(tmpdir_path)
    add_test_users(srv, [BOB], PASSWORD)
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    port = console_port(srv)
    srv.start(wait_for=srv.ports["imap"])
    try:
        assert wait_port(port, timeout=20), srv.output()
        con = Console(port, "x")
        edit = dict(mail_domain="example.org", rule_num="0", rule_digest="")

        def save(name, conds, acts):
            return con.post("rules_global_rule_edit_process", **edit, **rule_fields(name, conds, acts))

        words = [("body", "=", "w%02d" % i) for i in range(51)]
        page = save("too many", words, [("mark_as_seen", "")])
        assert "Правило может содержать не более 50 условий" in page, page[-2000:]
        for value in ("a@x.test,b@y.test", "a@x.test b@y.test", "a@x.test;b@y.test", "a@b@x.test"):
            page = save("to a list", [("body", "=", "w")], [("redirect_to", value)])
            assert "Неверный формат почтового адреса" in page, (value, page[-2000:])
        # At the bound the rule is stored, and runs on the next message.
        page = save("fifty", words[:49] + [("body", "=", "flagme")], [("mark_as_flagged", "")])
        assert "не более" not in page and "fifty" in page, page[-2000:]
        send_subjects(srv, BOB, ["first"], body="please flagme\r\n")
        assert wait_subject(srv, BOB, "first") == ("first", ["\\Flagged"])

        # A list at the bound takes no new rule; the stored ones stay as they were.
        path = next(os.path.join(r, "orvo_rules.json") for r, _, files in os.walk(srv.dirs["mail"])
                    if "orvo_rules.json" in files and os.path.basename(r) == "example.org")
        stored = json.load(open(path))
        assert [r["Name"] for r in stored] == ["fifty"], stored
        full = stored + [rule("r%d" % i, [["header", "Subject", "==", "never"]], [["stop", ""]]) for i in range(99)]
        store_rules(path, full)
        page = save("one more", [("body", "=", "w")], [("mark_as_seen", "")])
        assert "Список может содержать не более 100 правил: новое правило не сохранено" in page, page[-2000:]
        assert json.load(open(path)) == full

        # The user console's own rules: the same refusals.
        user = Console(port, PASSWORD, user=BOB, base="/user_ctl")
        own = rules_file(srv, BOB)

        def save_own(name, conds):
            return user.post("rule_edit_process", user_email=BOB, rule_num="0", rule_digest="",
                             **rule_fields(name, conds, [("mark_as_seen", "")]))

        page = save_own("too many", words)
        assert "Правило может содержать не более 50 условий" in page, page[-2000:]
        assert json.load(open(own)) == []
        mine = [rule("m%d" % i, [["header", "Subject", "==", "never"]], [["stop", ""]]) for i in range(100)]
        store_rules(own, mine)
        page = save_own("one more", [("body", "=", "w")])
        assert "Список может содержать не более 100 правил: новое правило не сохранено" in page, page[-2000:]
        assert json.load(open(own)) == mine
    finally:
        code = srv.stop()
    assert code == 0, srv.output()[-4000:]


# ---- one slow mailbox among the local deliveries

class StallingLMTP:
    """An LMTP server on loopback that takes every message at once, except for the recipient slow, whose
    transactions it holds for hold seconds; records (recipient, subject) of each taken message."""

    def __init__(self, slow, hold):
        from aiosmtpd.controller import Controller
        from aiosmtpd.lmtp import LMTP

        self.taken = []
        outer = self

        class Handler:
            async def handle_DATA(self, server, session, envelope):
                if slow in envelope.rcpt_tos:
                    await asyncio.sleep(hold)
                subject = email.message_from_bytes(envelope.content).get("Subject")
                outer.taken.extend((r, subject) for r in envelope.rcpt_tos)
                return "\r\n".join("250 OK" for _ in envelope.rcpt_tos)

        class LMTPController(Controller):
            def factory(self):
                return LMTP(self.handler)

        self.port = free_port()
        self.controller = LMTPController(Handler(), hostname="127.0.0.1", port=self.port)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        threading.Thread(target=self.controller.stop, daemon=True).start()


def test_one_stalling_mailbox_does_not_hold_another_users_mail(tmpdir_path):
    with StallingLMTP(BOB, hold=120) as lmtp:
        srv = RealServer(tmpdir_path)
        add_test_users(srv, [BOB, ANN], PASSWORD)
        set_server_settings(srv, {"LMTPDelivery": True, "LMTPHost": "127.0.0.1", "LMTPPort": lmtp.port,
                                  "QueueConcurrentJobs": 2})
        srv.start(wait_for=srv.ports["smtp"])
        try:
            # More of bob's messages than all running passes together have local workers.
            for n in range(6):
                send_subjects(srv, BOB, ["slow %d" % n])
            time.sleep(3)
            send_subjects(srv, ANN, ["for ann"])
            deadline = time.time() + 40
            while (ANN, "for ann") not in lmtp.taken:
                assert time.time() < deadline, (lmtp.taken, queued_rcpts(srv), srv.output()[-3000:])
                time.sleep(0.5)
            assert not any(r == BOB for r, _ in lmtp.taken), lmtp.taken  # bob's are all still held
        finally:
            srv.proc.kill()
            srv.proc.wait(timeout=30)
            srv.errf.close()
