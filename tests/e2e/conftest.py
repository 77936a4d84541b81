import os
import socket
import subprocess
import tempfile
import time

import pytest

BIN_DIR = os.environ.get("ORVO_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "src"))


def server_bin():
    return os.path.join(BIN_DIR, "orvo_server", "orvo_server")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ini(path, data_dir, http_port=None, debug=True, extra=""):
    http_port = http_port or free_port()
    with open(path, "w") as f:
        f.write(
            f"[global]\ndataDir = {data_dir}\n\n[Log]\ndebug = {'true' if debug else 'false'}\n\n"
            f"[WEB]\nadminPassword = secret\nhttpPort = {http_port}\nhttpsPort = {free_port()}\n"
            f"ctlPort = {free_port()}\n{extra}"
        )
    return http_port


@pytest.fixture
def tmpdir_path():
    with tempfile.TemporaryDirectory(prefix="orvo-e2e-") as d:
        yield d


def run_server(ini, timeout=20, env_extra=None):
    env = dict(os.environ)
    env["ORVO_INI"] = ini
    env.update(env_extra or {})
    return subprocess.run([server_bin()], env=env, capture_output=True, text=True, timeout=timeout)


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False
