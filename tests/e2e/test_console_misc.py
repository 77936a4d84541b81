"""The tools page in a real browser (headless Chromium, browser/console_misc.mjs) on a server without
miscellaneous plug-ins: the notice that none is installed, and the error page for a plug-in's own page."""
import os

from conftest import RealServer, free_port, set_server_settings, wait_port
from test_console_browser import browser_peers, console_port, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file


def test_tools_page_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = RealServer(os.path.join(tmpdir_path, "srv"))
    set_server_settings(srv, {"DAVPortHTTP": free_port(), "DAVPortHTTPS": free_port()})
    http_port = console_port(srv)
    srv.start(wait_for=srv.ports["imap"])
    try:
        assert wait_port(http_port, timeout=20), srv.output()
        run_browser_scenario(node, "console_misc.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots],
                             shots, srv)
        for name in ("01-tools", "02-error"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert srv.proc.poll() is None, srv.output()
    finally:
        code = srv.stop()
    assert code == 0, srv.output()
