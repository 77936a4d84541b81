"""The administrator's dashboard in a real browser (headless Chromium, browser/console_dashboard.mjs): after the
login it shows the queue, the domain with its storage and provider, the milter, the TLS client ports, the DAV
addresses (the domain is in the PostgreSQL storage, which keeps calendars) and the recommended DNS records, which
gain the DKIM line once a key is made; the page fits the window."""
import os

from conftest import SQL_STORAGES, add_test_certificate, console_server, free_port, running
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file
PROBE = "<img src=x onerror=alert(1)>"


def test_dashboard_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    dav_port = free_port()
    srv = console_server(os.path.join(tmpdir_path, "srv"), settings={"DAVPortHTTPS": dav_port, "MilterHostPort": PROBE},
                         configure_env={SQL_STORAGES["pg"]: postgres.env(postgres.new_database())})
    add_test_certificate(srv, tmpdir_path)
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_dashboard.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots,
                                                             str(srv.ports["imaps"]), str(srv.ports["smtps"]),
                                                             str(dav_port), PROBE], shots, srv)
        for name in ("01-dashboard", "02-with-dkim"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
