"""The administrator's dashboard in a real browser (headless Chromium, browser/console_dashboard.mjs): after the
login it shows the queue, the domain with its storage and provider, the milter, the TLS client ports, the DAV
addresses (the domain is in the PostgreSQL storage, which keeps calendars) and the recommended DNS records, which
gain the DKIM line once a key is made; the page fits the window."""
import os
import re
import subprocess

from conftest import SQL_STORAGES, RealServer, add_test_certificate, free_port, set_server_settings, wait_port
from test_console_browser import BROWSER_DIR, SCENARIO_TIMEOUT, browser_peers

PASSWORD = "x"  # adminPassword of RealServer's INI file
PROBE = "<img src=x onerror=alert(1)>"


def test_dashboard_in_the_browser(tmpdir_path, postgres):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = RealServer(os.path.join(tmpdir_path, "srv"), configure_env={SQL_STORAGES["pg"]: postgres.env(
        postgres.new_database())})
    add_test_certificate(srv, tmpdir_path)
    dav_port = free_port()
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": dav_port, "MilterHostPort": PROBE})
    http_port = int(re.search(r"httpPort = (\d+)", open(srv.ini).read()).group(1))
    srv.start(wait_for=srv.ports["imap"])
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        r = subprocess.run([node, os.path.join(BROWSER_DIR, "console_dashboard.mjs"), "http://127.0.0.1:%d" % http_port,
                            PASSWORD, shots, str(srv.ports["imaps"]), str(srv.ports["smtps"]), str(dav_port), PROBE],
                           cwd=BROWSER_DIR, capture_output=True, text=True, timeout=SCENARIO_TIMEOUT)
        print(r.stdout)
        assert r.returncode == 0, "browser steps failed (screenshots in %s):\n%s%s\nserver log:\n%s" % (
            shots, r.stdout, r.stderr, srv.output()[-4000:])
        for name in ("01-dashboard", "02-with-dkim"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
