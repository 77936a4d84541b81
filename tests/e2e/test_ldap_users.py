# A mail domain whose users, groups and aliases live in a real slapd: IMAP
# logins bind against the directory, mail to a group and to an alias reaches
# the members' mailboxes, and a directory that is gone makes nothing unknown.
import imaplib
import json
import os
import smtplib
import subprocess

import pytest

from conftest import BIN_DIR, RealServer, imap_messages, need, skip_or_fail, wait_messages

OU = "ou=e2e,dc=orvo,dc=test"


class Directory:
    """The test slapd (ldap_testserver) with the domain dir.test in it."""

    def __init__(self):
        need("ldapadd")
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "orvo_server", "ldap_testserver")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            skip_or_fail("the test slapd did not start: " + self.proc.stderr.read())
        self.info = json.loads(line)

    def add(self, ldif):
        r = subprocess.run(["ldapadd", "-x", "-H", self.info["uri"], "-D", self.info["admin_dn"],
                            "-w", self.info["admin_password"]], input=ldif, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


def user(uid, password):
    return ("dn: uid=%s,%s\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: %s\nmail: %s@dir.test\n"
            "userPassword: %s\n\n" % (uid, OU, uid, uid.capitalize(), uid, uid, password))


@pytest.fixture
def directory():
    d = Directory()
    d.add("dn: %s\nobjectClass: organizationalUnit\nou: e2e\n\n" % OU + user("ann", "ann secret") +
          user("bob", "bob-pw") +
          "dn: cn=team,%s\nobjectClass: groupOfNames\nobjectClass: orvoMailGroup\ncn: team\n"
          "mail: team@dir.test\nmember: uid=ann,%s\nmember: uid=bob,%s\n\n" % (OU, OU, OU) +
          "dn: cn=sales,%s\nobjectClass: orvoAlias\ncn: sales\norvoAliasAddress: sales@dir.test\n"
          "orvoAliasTo: bob@dir.test\n\n" % OU)
    yield d
    d.stop()


def test_directory_users_log_in_and_receive_group_and_alias_mail(tmpdir_path, directory):
    info = directory.info
    srv = RealServer(tmpdir_path, configure_env={
        "ORVO_TEST_LDAP": "|".join([info["uri"], info["service_dn"], info["service_password"], OU])})
    srv.start(wait_for=srv.ports["imap"])
    try:
        imap = srv.ports["imap"]
        # Logins bind as the user: the right password, a wrong one, an empty one.
        assert imap_messages(imap, "ann@dir.test", "ann secret") == []
        for login, password in (("ann@dir.test", "wrong"), ("ann@dir.test", ""), ("nobody@dir.test", "x")):
            c = imaplib.IMAP4("127.0.0.1", imap, timeout=10)
            with pytest.raises(imaplib.IMAP4.error, match="Authentication failed"):
                c.login(login, password)
            c.shutdown()  # the server ends the session after a failed login

        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=10) as s:
            s.ehlo("client.test")
            assert s.mail("someone@example.net") == (250, b"OK")
            assert s.rcpt("team@dir.test")[0] == 250
            assert s.rcpt("sales@dir.test")[0] == 250
            assert s.rcpt("nobody@dir.test")[0] == 550
            code, msg = s.data(b"Subject: to the team\r\n\r\nhello team\r\n")
            assert code == 250, msg
        # ann gets the group's copy; bob the group's and the alias's, delivered once.
        assert len(wait_messages(imap, "ann@dir.test", "ann secret", 1, timeout=60)) == 1
        assert len(wait_messages(imap, "bob@dir.test", "bob-pw", 1, timeout=60)) == 1

        # The directory gone: an address never asked before is no unknown
        # mailbox but a temporary failure, and a login no refusal.
        directory.stop()
        with smtplib.SMTP("127.0.0.1", srv.ports["smtp"], timeout=30) as s:
            s.ehlo("client.test")
            assert s.mail("someone@example.net") == (250, b"OK")
            code, msg = s.rcpt("carl@dir.test")
            assert code == 451, (code, msg)
        c = imaplib.IMAP4("127.0.0.1", imap, timeout=30)
        typ, data = c._simple_command("LOGIN", "carl@dir.test", '"pw"')
        assert typ == "NO" and b"[UNAVAILABLE]" in data[0], (typ, data)
        c.shutdown()
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
