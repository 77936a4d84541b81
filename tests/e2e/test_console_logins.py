"""Console logins against the real server and its JSON-file user database: a login ends when its user's password is
changed on the administrator's pages of the user source, or when the user is deleted there; the next request of the
old session cookie gets the login page, while a fresh login with the new password works and the logins of other
users go on."""
import os
import re
import urllib.parse

import pytest

from conftest import add_test_users, console_port, console_server, json_source_id, running
from consolehttp import Console
from test_console_browser import request

BOB, ANN, CARL, PASSWORD = "bob@example.org", "ann@example.org", "carl@example.org", "old-secret"


@pytest.fixture
def server(tmpdir_path):
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    add_test_users(srv, [BOB, ANN, CARL], PASSWORD)  # uids u1, u2, u3
    srv.http = console_port(srv)
    srv.admin_password = re.search(r"adminPassword = (\S+)", open(srv.ini).read()).group(1)
    with running(srv, wait_for=srv.ports["imap"]):
        yield srv
        assert srv.proc.poll() is None, srv.output()


def user_source(srv, admin, sub_action, **fields):
    """A page of the JSON-file source's own console pages, posted by the administrator."""
    return admin.post("userdb_ctl", PluginName="jsonFileUserDB", SourceID=json_source_id(srv), sub_action=sub_action,
                      **fields)


def opens(con):
    """Whether the session's cookie still opens its console, for a page view and for a posted action."""
    status, headers, _ = request(con.port, "GET", con.base, cookie=con.cookie)
    viewed = status == 200
    if not viewed:
        assert (status, headers.get("location")) == (303, "/login"), (status, headers)
    status, headers, _ = con.send("main")
    assert (status == 200) == viewed, (status, headers)
    if not viewed:
        assert headers.get("location") == "/login", headers
    return viewed


def refused_login(srv, user, password):
    body = urllib.parse.urlencode({"username": user, "password": password, "rurl": "/"})
    _, headers, _ = request(srv.http, "POST", "/login", body)
    return headers.get("location") == "/login" and not headers.get("set-cookie")


def test_a_login_ends_with_its_password_or_its_user(server):
    srv = server
    admin = Console(srv.http, srv.admin_password)
    bob, ann, carl = (Console(srv.http, PASSWORD, user=u) for u in (BOB, ANN, CARL))
    assert all(opens(c) for c in (admin, bob, ann, carl))

    # Bob's password is reset by the administrator: his login ends, the others stay.
    page = user_source(srv, admin, "save_new_password", uid="u1", password="new-secret", passVerify="new-secret")
    assert "alert-danger" not in page, page
    assert not opens(bob)
    assert opens(ann) and opens(carl) and opens(admin)
    assert refused_login(srv, BOB, PASSWORD)
    again = Console(srv.http, "new-secret", user=BOB)
    assert opens(again)
    assert not opens(bob)  # the old cookie stays logged out

    # The same password set again is a change too: the digest is salted anew.
    user_source(srv, admin, "save_new_password", uid="u1", password="new-secret", passVerify="new-secret")
    assert not opens(again)

    # Ann is deleted: her login ends, and she cannot log in again.
    user_source(srv, admin, "delete_user", uid="u2")
    assert not opens(ann)
    assert refused_login(srv, ANN, PASSWORD)
    assert opens(carl) and opens(admin)
