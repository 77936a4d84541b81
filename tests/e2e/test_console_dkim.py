"""The DKIM key pages of the admin console against the real server. Over HTTP: a key made on the page signs the
mail that leaves for the smart host, and python3-dkim verifies that signature against the TXT record the list
shows; a refused form stores nothing; the private key reaches no page and no log line; a deleted key signs no more.
In headless Chromium (browser/console_dkim.mjs): the pages from the menu, and the delete that asks first."""
import html
import json
import os
import re
import smtplib
import sqlite3
import time

import pytest

from consolehttp import Console
from conftest import add_test_user, console_server, running
from test_console_browser import browser_peers, run_browser_scenario
from test_dav_clients import Receiver

USER, PASSWORD = "alice@example.org", "alice-secret"
PROBE = "<img src=x onerror=alert(1)>"


def txt_records(page):
    """The TXT lines of the key list, unescaped, by the domain of their row."""
    rows = re.findall(r'<td class="col-3">\s*([^<]*?)\s*</td>\s*<td class="col-6">\s*<span[^>]*>\s*(.*?)\s*</span>',
                      page, re.S)
    return {html.unescape(d): html.unescape(t) for d, t in rows}


def txt_value(line):
    """The record value of a zone-file TXT line: its quoted strings joined."""
    return "".join(re.findall(r'"([^"]*)"', line.split("\tTXT\t", 1)[1]))


def stored_record(srv, domain):
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        row = db.execute("SELECT p.str_value FROM names n JOIN param_values p ON p.name_id = n.id WHERE n.name = ?",
                         ("dkim|%s|record" % domain,)).fetchone()
    finally:
        db.close()
    return json.loads(row[0]) if row and row[0] else None


def send(srv, subject):
    with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
        c.login(USER, PASSWORD)
        c.sendmail(USER, ["bob@remote.example"], ("From: %s\r\nTo: bob@remote.example\r\nSubject: %s\r\n\r\n"
                                                 "signed body\r\n" % (USER, subject)).encode())


def received(receiver, count, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline and len(receiver.messages) < count:
        time.sleep(0.2)
    assert len(receiver.messages) >= count, receiver.messages
    return receiver.messages[count - 1][2]


@pytest.fixture
def server(tmpdir_path):
    try:
        import dkim  # noqa: F401
    except ImportError:
        from conftest import skip_or_fail
        skip_or_fail("python3-dkim is not installed")
    receiver = Receiver()
    srv = console_server(tmpdir_path, smarthost="127.0.0.1:%d" % receiver.port)
    add_test_user(srv, USER, PASSWORD)
    srv.admin_password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    srv.receiver = receiver
    with running(srv, wait_for=srv.ports["smtp"]) as srv.http:
        yield srv
        receiver.stop()


def test_dkim_key_made_on_the_page_signs_outgoing_mail(server):
    import dkim
    srv = server
    con = Console(srv.http, srv.admin_password)

    page = con.post("dkim")
    assert "Нет существующих ключей DKIM" in page and "Добавить ключ DKIM" in page, page
    page = con.post("dkim_genkey")
    assert re.search(r'<option[^>]*value="example.org"', page), page

    # Refused fields: the form again with the field named, nothing stored.
    for selector, bits, named in ((PROBE, "1024", "Селектор"), ("e2e", "512", "Размер ключа"),
                                  ("e2e", "", "Размер ключа")):
        page = con.post("save_dkim_key", mail_domain="example.org", selector=selector, bits=bits)
        assert "alert-danger" in page and named in page, page
        assert PROBE not in page, page
        assert stored_record(srv, "example.org") is None

    page = con.post("save_dkim_key", mail_domain="example.org", selector="e2e", bits="1024")
    records = txt_records(page)
    assert list(records) == ["example.org"], page
    line = records["example.org"]
    assert line.startswith("e2e._domainkey.example.org.\tIN\tTXT\t"), line
    assert "Добавить ключ DKIM" not in page
    assert 'data-confirm="Удалить DKIM домена example.org ?"' in page, page

    # The private key is in the settings database only, a file of its owner's alone.
    assert os.stat(os.path.join(srv.dirs["db"], "settingsdb.sqlite3")).st_mode & 0o777 == 0o600
    pem = stored_record(srv, "example.org")["privateKeyPem"]
    # The lines of the private key that do not stand in the public one (the modulus may come out alike).
    key_lines = [l for l in pem.splitlines() if len(l) > 16 and not l.startswith("-----") and l not in txt_value(line)]
    assert len(key_lines) > 5, pem
    page_regen = con.post("dkim_genkey", mail_domain="example.org")
    assert 'value="e2e"' in page_regen, page_regen

    send(srv, "first")
    message = received(srv.receiver, 1)
    assert message.startswith(b"DKIM-Signature:"), message[:200]

    def dns(name, timeout=5):
        return txt_value(line).encode() if name == b"e2e._domainkey.example.org." else None

    assert dkim.verify(message, dnsfunc=dns), message[:600]
    # A changed body no longer verifies against that record.
    assert not dkim.verify(message.replace(b"signed body", b"forged body"), dnsfunc=dns)

    for name, text in (("list", page), ("form", page_regen), ("log", srv.output())):
        at = text.find("PRIVATE KEY")
        assert at < 0 and not any(l in text for l in key_lines), (name, text[max(0, at - 300):at + 300])

    # Re-creation replaces the key: the old record no longer verifies new mail.
    page = con.post("save_dkim_key", mail_domain="example.org", selector="e2e", bits="1024")
    new_line = txt_records(page)["example.org"]
    assert new_line != line
    send(srv, "second")
    message = received(srv.receiver, 2)
    assert not dkim.verify(message, dnsfunc=dns)
    assert dkim.verify(message, dnsfunc=lambda name, timeout=5: txt_value(new_line).encode())

    page = con.post("delete_dkim_key", mail_domain="example.org")
    assert txt_records(page) == {} and "Нет существующих ключей DKIM" in page, page
    assert stored_record(srv, "example.org") is None
    send(srv, "third")
    assert b"DKIM-Signature:" not in received(srv.receiver, 3).split(b"\r\n\r\n", 1)[0]


def test_dkim_key_for_the_domain_named_in_capitals_signs_its_mail(server):
    """"Example.ORG" names the served example.org: the key is made for example.org and signs its mail."""
    import dkim
    srv = server
    con = Console(srv.http, srv.admin_password)
    page = con.post("save_dkim_key", mail_domain="Example.ORG", selector="e2e", bits="1024")
    records = txt_records(page)
    assert list(records) == ["example.org"], page
    assert stored_record(srv, "Example.ORG") is None
    send(srv, "capitals")
    message = received(srv.receiver, 1)
    assert message.startswith(b"DKIM-Signature:"), message[:200]
    assert dkim.verify(message, dnsfunc=lambda name, timeout=5: txt_value(records["example.org"]).encode()
                       if name == b"e2e._domainkey.example.org." else None), message[:600]


def test_dkim_pages_in_the_browser(server, tmpdir_path):
    node = browser_peers()
    srv = server
    shots = os.path.join(tmpdir_path, "screenshots")
    run_browser_scenario(node, "console_dkim.mjs", ["http://127.0.0.1:%d" % srv.http, srv.admin_password, shots,
                                                    "example.org"], shots, srv)
    assert stored_record(srv, "example.org") is None
    for name in ("01-empty", "02-refused", "03-listed", "04-deleted"):
        assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
