"""The main settings page in a real browser (headless Chromium, browser/console_settings.mjs): a refused save
writes nothing; a saved IMAP port and list are stored, shown after the restart, and the IMAP service moves to the
new port. Over HTTP: every kind of refused value, with nothing written and no restart. And the server itself: a
listen address that does not parse leaves its listener off; an internationalised server name goes out in ASCII."""
import html
import html.parser
import imaplib
import os
import re
import smtplib
import socket
import sqlite3
import time

from conftest import RealServer, add_test_user, console_server, free_port, listening_ports, running, \
    set_server_settings, skip_or_fail, wait_port
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file


def stored(srv, name):
    """The values stored under name in the server's SQLite settings file, in order."""
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        return [r[0] for r in db.execute(
            "SELECT coalesce(str_value, int_value) FROM param_values WHERE name_id = "
            "(SELECT id FROM names WHERE name = ?) ORDER BY seq", (name,))]
    finally:
        db.close()


def stored_rows(srv, names):
    """Every stored row (position and each typed value) of each of names."""
    db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
    try:
        return {name: db.execute("SELECT seq, str_value, int_value, bool_value FROM param_values WHERE name_id = "
                                 "(SELECT id FROM names WHERE name = ?) ORDER BY seq", (name,)).fetchall()
                for name in names}
    finally:
        db.close()


def closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except OSError:
        return True


def test_main_settings_saved_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    old_port, new_port = srv.ports["imap"], free_port()
    with running(srv, wait_for=old_port) as http_port:
        server_name = stored(srv, "ServerName")
        run_browser_scenario(node, "console_settings.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots,
                                                            str(new_port)], shots, srv)

        assert stored(srv, "IMAPListenPort") == [new_port]
        assert stored(srv, "FullallowedHosts") == ["127.0.0.1", "::1", "10.1.2.0/24"]
        assert stored(srv, "ServerName") == server_name, "the refused save changed the server name"
        # One restart, after the accepted save only; the IMAP service greets on the new port and left the old one.
        assert wait_port(new_port, timeout=20), srv.output()
        imap = imaplib.IMAP4("127.0.0.1", new_port, timeout=10)
        assert imap.welcome.startswith(b"* OK"), imap.welcome
        imap.logout()
        assert closed(old_port), "the old IMAP port still answers"
        log = srv.output()
        assert log.count("<6>[System] Shutting down") == 1, log
        assert srv.proc.poll() is None, log
        for name in ("01-settings", "02-refused", "03-saved", "04-after-restart"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name


class FormFields(html.parser.HTMLParser):
    """What a browser posts for a settings form as shown: each named input's value (the first of its name: a box's
    hidden half), the selected option of each select, each text area's text."""

    def __init__(self, page):
        super().__init__(convert_charrefs=True)
        self.fields, self._select, self._area = {}, None, None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("name") and a.get("type") != "submit":
            self.fields.setdefault(a["name"], a.get("value") or "")
        elif tag == "select":
            self._select = a.get("name")
        elif tag == "option" and "selected" in a:
            self.fields[self._select] = a.get("value") or ""
        elif tag == "textarea":
            self._area = a["name"]
            self.fields[self._area] = ""

    def handle_data(self, data):
        if self._area:
            self.fields[self._area] += data

    def handle_endtag(self, tag):
        if tag == "textarea":
            self._area = None


def alert(page):
    m = re.search(r'<div class="alert alert-danger"[^>]*>(.*?)</div>', page, re.S)
    return html.unescape(m.group(1)) if m else None


# Each refused value, the field its refusal names, and what the refusal says. Ports in braces are the server's own:
# its IMAP port and the INI file's console and control ports.
REFUSED = [
    ("SMTPListenPort", "{imap}", "уже занят полем «Порт IMAP» (IMAPListenPort)"),
    ("DAVPortHTTP", "{http}", "веб-консолью (httpPort в файле INI)"),
    ("DAVPortHTTPS", "{ctl}", "службой управления (ctlPort в файле INI)"),
    ("IMAPListenPort", "{https}", "(httpsPort в файле INI)"),
    ("IMAPListenIP", "localhost", "адресом IPv4 или IPv6"),
    ("SMTPListenIP", "127.0.0.1.5", "адресом IPv4 или IPv6"),
    ("SMTPMaxClients", "0", "не меньше 1"),
    ("IMAPMaxClients", "-5", "не меньше 1"),
    ("MsgSizeLimit", "-1", "не меньше 1"),
    ("MsgSizeLimit", "1000000", "не больше 1024"),
    ("DnsblListedAtThreshold", "0", "не меньше 1"),
    ("ServerName", "a" * 20000, "именем хоста"),
    ("ServerName", "mx example.org", "именем хоста"),
    ("MasterUserSep", ".", "одним символом"),
    ("MasterUserSep", "@", "одним символом"),
]


def test_refused_main_settings_write_nothing_and_restart_nothing(tmpdir_path):
    """Each refused save over the real SQLite store names its field, keeps what was typed in the form, leaves every
    stored setting and the system configuration as they were, and the services go on without a restart."""
    from test_console_dkim import Console
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    ini = open(srv.ini).read()
    own = {k: int(re.search(r"%sPort = (\d+)" % k, ini).group(1)) for k in ("http", "https", "ctl")}
    own["imap"] = srv.ports["imap"]
    cfg_file = os.path.join(srv.dirs["data"], "cfg.gob")
    with running(srv):
        console = Console(own["http"], PASSWORD)
        form = FormFields(console.post("settings")).fields
        form.pop("action")
        assert len(form) == 51, sorted(form)
        before = stored_rows(srv, form)
        cfg_before = open(cfg_file).read()
        # A change to a field the refusal does not name must not be saved either.
        form["WebInboxCn"] = "Не сохранять"
        for key, value, says in REFUSED:
            value = value.format(**own)
            page = console.post("update_settings", **dict(form, **{key: value}))
            text = alert(page)
            assert text and says in text and "(%s)" % key in text, (key, value[:40], text)
            shown = FormFields(page).fields
            assert shown[key] == value and shown["WebInboxCn"] == "Не сохранять", (key, value[:40])
        assert stored_rows(srv, form) == before
        assert open(cfg_file).read() == cfg_before
        time.sleep(2)  # a restart comes one second after a save
        log = srv.output()
        assert "Shutting down" not in log, log
        assert wait_port(srv.ports["imap"], timeout=1) and wait_port(srv.ports["smtp"], timeout=1), log


def test_unparsable_listen_address_keeps_the_listener_off(tmpdir_path):
    """An IMAP listen address that is no IP address, as an older database may hold it, is logged and leaves IMAP
    off instead of listening on every address; SMTP beside it listens as configured."""
    srv = console_server(os.path.join(tmpdir_path, "srv"), settings={"IMAPListenIP": "localhost"})
    with running(srv, listening=("smtp",)):
        deadline = time.time() + 20
        while time.time() < deadline and "[IMAP] listen error" not in srv.output():
            time.sleep(0.1)
        log = srv.output()
        assert re.search(r'\[IMAP\] listen error: listen tcp %d: "localhost" is not an IP address' % srv.ports["imap"],
                         log), log
        assert srv.ports["imap"] not in listening_ports(), "IMAP listens although its address does not parse"
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
            assert c.noop()[0] == 250


def test_internationalised_server_name_goes_out_in_ascii(tmpdir_path):
    """A server name with a Cyrillic label greets, answers HELO and EHLO, says EHLO to the next hop and LHLO to the
    LMTP server in its Punycode form."""
    try:
        from aiosmtpd.controller import Controller
        from aiosmtpd.lmtp import LMTP
    except ImportError:
        skip_or_fail("python3-aiosmtpd is not installed")
    helos, lhlos = [], []

    class Keep:
        def __init__(self, names):
            self.names = names

        async def handle_DATA(self, server, session, envelope):
            self.names.append(session.host_name)
            return "250 kept"

    class LmtpController(Controller):
        def factory(self):
            return LMTP(self.handler)
    hop = Controller(Keep(helos), hostname="127.0.0.1", port=free_port())
    lmtp = LmtpController(Keep(lhlos), hostname="127.0.0.1", port=free_port())
    hop.start()
    lmtp.start()
    name = "почта.example.org"
    ascii_name = name.encode("idna").decode()
    user, password = "alice@example.org", "alice-secret"
    srv = RealServer(os.path.join(tmpdir_path, "srv"), smarthost="127.0.0.1:%d" % hop.port)
    add_test_user(srv, user, password)
    set_server_settings(srv, {"ServerName": name, "LMTPDelivery": True, "LMTPHost": "127.0.0.1", "LMTPPort": lmtp.port,
                              "DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    srv.start()
    try:
        c = smtplib.SMTP(timeout=10)
        assert c.connect("127.0.0.1", srv.ports["smtp"]) == (220, ("%s ESMTP" % ascii_name).encode())
        assert c.helo("client.test") == (250, ascii_name.encode())
        c.quit()
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as c:
            code, text = c.ehlo("client.test")
            assert code == 250 and text.split(b"\n")[0] == ascii_name.encode(), text
            c.login(user, password)
            c.sendmail(user, ["bob@remote.example", user], b"Subject: hop\r\n\r\nbody\r\n")
        deadline = time.time() + 30
        while time.time() < deadline and not (helos and lhlos):
            time.sleep(0.2)
        assert (helos, lhlos) == ([ascii_name], [ascii_name]), srv.output()[-3000:]
    finally:
        hop.stop()
        lmtp.stop()
        code = srv.stop()
    assert code == 0, srv.output()


def imap_refuses_plain_login(port):
    """Whether a new IMAP session announces LOGINDISABLED and refuses LOGIN (checked on one connection)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        f = s.makefile("rb")
        greeting = f.readline()
        if not greeting:
            raise ConnectionError("closed before the greeting")  # a restart under way
        assert greeting.startswith(b"* OK"), greeting
        s.sendall(b"a CAPABILITY\r\nb LOGIN nobody@example.org x\r\n")
        lines = []
        while not lines or not lines[-1].startswith(b"b "):
            lines.append(f.readline())
        caps = next(line for line in lines if line.startswith(b"* CAPABILITY"))
        refused = b"Plaintext authentication not allowed" in lines[-1]
        assert (b"LOGINDISABLED" in caps.split()) == refused, lines
        return refused


def test_a_saved_setting_reaches_the_next_session_at_once(tmpdir_path):
    """What the server reads at each connection comes from a cache in memory: a value saved from the console, and
    one written into the settings file by another program, is what the very next IMAP session acts on."""
    from test_console_dkim import Console
    srv = console_server(os.path.join(tmpdir_path, "srv"), settings={"AuthNeedTLS": False})
    imap = srv.ports["imap"]
    with running(srv, wait_for=imap) as http_port:
        for _ in range(3):  # the value is read, and kept, by sessions before the change
            assert not imap_refuses_plain_login(imap)
        console = Console(http_port, PASSWORD)
        form = FormFields(console.post("settings")).fields
        form.pop("action")
        form["AuthNeedTLS"] = "on"
        console.post("update_settings", **form)
        assert [r[3] for r in stored_rows(srv, ["AuthNeedTLS"])["AuthNeedTLS"]] == [1]
        # Before the restart that follows a save by a second.
        assert imap_refuses_plain_login(imap), srv.output()[-3000:]
        assert "Shutting down" not in srv.output(), "the session came after the restart: it shows nothing"
        deadline = time.time() + 20
        while "Shutting down" not in srv.output() and time.time() < deadline:
            time.sleep(0.1)
        while True:  # the services start again
            try:
                assert imap_refuses_plain_login(imap)
                break
            except OSError:
                assert time.time() < deadline, srv.output()[-3000:]
                time.sleep(0.2)
        # Another program's write, with no restart at all.
        db = sqlite3.connect(os.path.join(srv.dirs["db"], "settingsdb.sqlite3"))
        try:
            db.execute("UPDATE param_values SET bool_value = 0 WHERE name_id = (SELECT id FROM names WHERE name = ?)",
                       ("AuthNeedTLS",))
            db.commit()
        finally:
            db.close()
        assert not imap_refuses_plain_login(imap), srv.output()[-3000:]
