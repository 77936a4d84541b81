"""Page numbers of the console's lists against the real server on a PostgreSQL mail storage: a page number past
any list, the largest a 64-bit number holds included, shows an empty page of the list, never the error page
(page × page size once overflowed and reached PostgreSQL as a negative OFFSET)."""
import pytest

from consolehttp import ERROR_PAGE, Console, field_value
from conftest import SQL_STORAGES, add_test_user, console_port, console_server, running

USER, PASSWORD = "bob@example.org", "bob-secret"
ADMIN_PASSWORD = "x"  # adminPassword of RealServer's INI file
HUGE = ["9223372036854775807", "1000001"]


@pytest.fixture
def server(tmpdir_path, postgres):
    srv = console_server(tmpdir_path, configure_env={SQL_STORAGES["pg"]: postgres.env(postgres.new_database())})
    add_test_user(srv, USER, PASSWORD)
    with running(srv, wait_for=srv.ports["imap"]):
        yield srv


def test_huge_page_numbers_show_an_empty_page(server):
    admin = Console(console_port(server), ADMIN_PASSWORD)
    user = Console(console_port(server), PASSWORD, user=USER)
    storage = field_value(admin.post("mail_storages"), "PluginName")
    lists = [
        ("my calendars", user, "cals_my_list", {}, "Мои календари"),
        ("resources", admin, "man_res_list", {"mail_domain": "example.org"}, "Ресурсы домена example.org"),
        ("mailboxes", admin, "mailstor_ctl", {"sub_action": "mailboxes", "MailDomain": "example.org",
                                              "PluginName": storage}, "Почтовые ящики домена example.org"),
    ]
    for name, con, action, fields, title in lists:
        for page in HUGE:
            shown = con.post(action, page=page, **fields)
            assert ERROR_PAGE not in shown and title in shown, (name, page, shown[-2000:])
    assert "OFFSET must not be negative" not in server.output()
