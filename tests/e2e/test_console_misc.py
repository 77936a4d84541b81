"""The tools page in a real browser (headless Chromium, browser/console_misc.mjs) on a server without
miscellaneous plug-ins: the notice that none is installed, and the error page for a plug-in's own page."""
import os

from conftest import console_server, running
from test_console_browser import browser_peers, run_browser_scenario

PASSWORD = "x"  # adminPassword of RealServer's INI file


def test_tools_page_in_the_browser(tmpdir_path):
    node = browser_peers()
    shots = os.path.join(tmpdir_path, "screenshots")
    srv = console_server(os.path.join(tmpdir_path, "srv"))
    with running(srv, wait_for=srv.ports["imap"]) as http_port:
        run_browser_scenario(node, "console_misc.mjs", ["http://127.0.0.1:%d" % http_port, PASSWORD, shots],
                             shots, srv)
        for name in ("01-tools", "02-error"):
            assert os.path.getsize(os.path.join(shots, name + ".png")) > 0, name
        assert srv.proc.poll() is None, srv.output()
