"""The control client orvoctl against a control service on loopback."""
import os
import socket
import subprocess
import time

import pytest
import yaml

from conftest import BIN_DIR, free_port, skip_or_fail, wait_port


@pytest.fixture(autouse=True)
def no_etc_ini():
    """The tests place the INI file in $HOME or $ORVO_INI; /etc/orvo.conf would win over $HOME."""
    if os.path.exists("/etc/orvo.conf"):
        skip_or_fail("/etc/orvo.conf exists and would be read instead")


def orvoctl_bin():
    return os.path.join(BIN_DIR, "cmd", "orvoctl", "orvoctl")


def ctl_server_bin():
    return os.path.join(BIN_DIR, "control", "ctl_testserver")


def run_ctl(home, *args, timeout=30, ini=None):
    env = dict(os.environ, HOME=home, ORVO_JOURNAL="stderr")
    env.pop("ORVO_INI", None)
    if ini:
        env["ORVO_INI"] = ini
    return subprocess.run([orvoctl_bin(), *args], env=env, capture_output=True, text=True, timeout=timeout)


def write_home_ini(home, web):
    with open(os.path.join(home, "orvo.conf"), "w") as f:
        f.write("[global]\ndataDir = /d\n[Log]\ndebug = false\n" + web)


@pytest.fixture
def service(tmpdir_path):
    """Starts ctl_testserver; yields a function (mode) -> port."""
    procs = []

    def start(mode=""):
        port = free_port()
        d = os.path.join(tmpdir_path, "srv%d" % len(procs))
        os.makedirs(d)
        args = [ctl_server_bin(), str(port), d] + ([mode] if mode else [])
        p = subprocess.Popen(args, env=dict(os.environ, ORVO_JOURNAL="stderr"),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(p)
        assert wait_port(port), p.stderr.read() if p.poll() is not None else "not listening"
        return port

    yield start
    for p in procs:
        p.terminate()
        p.wait(timeout=10)


def test_dump_prints_yaml_without_passwords(tmpdir_path, service):
    port = service()
    write_home_ini(tmpdir_path, "[WEB]\nctlPort = %d\n" % port)
    r = run_ctl(tmpdir_path, "dump", "ignored", "words")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("\n\n")
    assert "e2e-smarthost-secret" not in r.stdout
    doc = yaml.safe_load(r.stdout)
    assert list(doc) == ["ServerVersion", "ServerEdition", "General", "SettingsDb", "MailStorages",
                         "UserDatabases", "SMTPQueue"]
    g = doc["General"]
    assert len(g) == 49 and list(g)[0] == "ServerName" and list(g)[-1] == "MigrationMode"
    assert g["ServerName"] == "mx.example.org"
    assert g["SMTPRetryStrategy"] == [60, 300, 3600]
    assert g["FullallowedHosts"] == ["127.0.0.1", "::1"]
    assert g["CheckWhitelist"] is False
    assert doc["SettingsDb"]["Name"] == "sqliteSettingsDB" and "MailDomain" not in doc["SettingsDb"]
    [ms] = doc["MailStorages"]
    assert list(ms) == ["Name", "PluginName", "Description", "MailDomain", "Config"]
    assert ms["MailDomain"] == "example.org"
    sh = ms["Config"]["SmartHost"]
    assert sh["Pass"] == "" and sh["User"] == "relay-user" and sh["Host"] == "relay.example"
    assert list(ms["Config"]) == sorted(ms["Config"])
    # Numbers inside a plug-in's configuration print as floating point.
    assert "    DefaultUserQuota: 1e+06\n" in r.stdout
    assert "            Port: 587\n" in r.stdout
    [u] = doc["UserDatabases"]
    assert (u["Name"], u["PluginName"], u["MailDomain"]) == ("Local users", "jsonFileUserDB", "example.org")
    assert doc["SMTPQueue"]["Config"]["SMTPQueueDir"].endswith("/q")
    assert "    - Name: maildirStorage\n      PluginName: maildirStorage\n" in r.stdout


def test_bare_server_prints_null_and_empty_lists(tmpdir_path, service):
    port = service("bare")
    write_home_ini(tmpdir_path, "[WEB]\nCTLPORT = '%d'\n" % port)
    r = run_ctl(tmpdir_path, "dump")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\nMailStorages: []\nUserDatabases: []\nSMTPQueue: null\n\n" in r.stdout


def test_without_ini_help_works_and_dump_names_where_it_looked(tmpdir_path):
    for args in ([], ["help"], ["h"], ["--help"], ["-h"], ["help", "dump"]):
        r = run_ctl(tmpdir_path, *args)
        assert (r.returncode, "dump server configuration" in r.stdout) == (0, True), args
    r = run_ctl(tmpdir_path, "dump")
    assert r.returncode == 2
    assert r.stderr == "no INI file: neither /etc/orvo.conf nor %s exists, and ORVO_INI is not set\n" % (
        os.path.join(tmpdir_path, "orvo.conf"))
    assert os.listdir(tmpdir_path) == []  # nothing created


def test_orvo_ini_names_the_file_as_for_the_server(tmpdir_path, service):
    port = service()
    # The home file points at nobody; $ORVO_INI at the running service.
    write_home_ini(tmpdir_path, "[WEB]\nctlPort = %d\n" % free_port())
    other = os.path.join(tmpdir_path, "second.conf")
    with open(other, "w") as f:
        f.write("[global]\n[Log]\n[WEB]\nctlPort = %d\n" % port)
    r = run_ctl(tmpdir_path, "dump", ini=other)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "ServerVersion:" in r.stdout
    # A missing $ORVO_INI file is an error; the home file is not used instead.
    r = run_ctl(tmpdir_path, "dump", ini=os.path.join(tmpdir_path, "missing.conf"))
    assert r.returncode == 2
    assert "missing.conf: No such file or directory" in r.stderr
    assert not os.path.exists(os.path.join(tmpdir_path, "missing.conf"))


@pytest.mark.parametrize(
    "text,code,stderr_has,stdout",
    [
        ("[global]\n[Log]\n[web]\nctlPort = 1\n", 1, "<3>[SYSTEM] Invalid INI section (WEB)", ""),
        ("[global]\n[WEB]\n", 1, "<3>[SYSTEM] Invalid INI section (Log)", ""),
        ("[global]\nnot a key line\n[Log]\n[WEB]\n", 2, "not a key line", ""),
    ],
)
def test_ini_failures_stop_before_the_command_line(tmpdir_path, text, code, stderr_has, stdout):
    with open(os.path.join(tmpdir_path, "orvo.conf"), "w") as f:
        f.write(text)
    r = run_ctl(tmpdir_path, "dump")
    assert r.returncode == code
    assert stderr_has in r.stderr
    assert r.stdout == stdout


def test_unknown_command(tmpdir_path):
    r = run_ctl(tmpdir_path, "frobnicate")
    assert r.returncode == 3
    assert r.stderr == "No help topic for 'frobnicate'\n"
    assert r.stdout == ""


def test_server_down_waits_for_the_dial_deadline(tmpdir_path):
    write_home_ini(tmpdir_path, "[WEB]\nctlPort = %d\n" % free_port())
    start = time.monotonic()
    r = run_ctl(tmpdir_path, "dump")
    took = time.monotonic() - start
    assert r.returncode == 1
    assert r.stdout.startswith("command exited with error: context deadline exceeded")
    assert "TRACE" in r.stdout
    assert 9.5 <= took < 20


def test_port_in_use_leaves_the_service_down(tmpdir_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        port = s.getsockname()[1]
        d = os.path.join(tmpdir_path, "srv")
        os.makedirs(d)
        p = subprocess.run([ctl_server_bin(), str(port), d, "bare"], env=dict(os.environ, ORVO_JOURNAL="stderr"),
                           capture_output=True, text=True, timeout=20)
    assert p.returncode == 0
    assert "<3>[System error] rpc server listen port error" in p.stderr
    assert "<3>[System error] rpc server exited with error: " in p.stderr


def test_real_server_with_every_store_dumps_its_configuration(tmpdir_path):
    """orvo_server with a SQLite settings file, the SQLite queue, a maildir domain and a
    JSON-file source starts, and orvoctl dump prints its configuration without secrets."""
    dirs = {k: os.path.join(tmpdir_path, k) for k in ("db", "mail", "users", "queue", "data", "home")}
    for d in dirs.values():
        os.makedirs(d)
    secret = "e2e-relay-secret"
    r = subprocess.run([os.path.join(BIN_DIR, "orvo_server", "orvo_configure_testbin"), dirs["db"], dirs["mail"],
                        dirs["users"], dirs["queue"], "relay:%s@smtp.example.net:587" % secret],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    ctl, http = free_port(), free_port()
    ini = os.path.join(tmpdir_path, "orvo.conf")
    with open(ini, "w") as f:
        f.write("[global]\ndataDir = %s\n\n[Log]\ndebug = true\n\n[WEB]\nadminPassword = x\nhttpPort = %d\n"
                "httpsPort = %d\nctlPort = %d\n" % (dirs["data"], http, free_port(), ctl))
    with open(os.path.join(dirs["data"], "cfg.gob"), "w") as f:
        f.write('{"NodeID": "", "SettingsDB": {"PluginName": "sqliteSettingsDB", "Params": {"DatabaseDir": "%s"}}}'
                % dirs["db"])
    log = os.path.join(tmpdir_path, "server.log")
    with open(log, "w+") as errf:
        p = subprocess.Popen([os.path.join(BIN_DIR, "orvo_server", "orvo_server")],
                             env=dict(os.environ, ORVO_INI=ini, ORVO_JOURNAL="stderr"),
                             stderr=errf, stdout=subprocess.DEVNULL)
        try:
            assert wait_port(ctl, timeout=30), open(log).read()
            write_home_ini(dirs["home"], "[WEB]\nctlPort = %d\n" % ctl)
            r = run_ctl(dirs["home"], "dump")
        finally:
            p.send_signal(15)
            code = p.wait(timeout=30)
        server_log = open(log).read()
    assert code == 0, server_log
    assert r.returncode == 0, r.stdout + r.stderr
    assert secret not in r.stdout and secret not in server_log
    doc = yaml.safe_load(r.stdout)
    assert doc["SettingsDb"]["Name"] == "sqliteSettingsDB"
    [ms] = doc["MailStorages"]
    assert (ms["PluginName"], ms["MailDomain"]) == ("maildirStorage", "example.org")
    assert ms["Config"]["MailDirRoot"] == dirs["mail"]
    assert ms["Config"]["SmartHost"]["Pass"] == "" and ms["Config"]["SmartHost"]["User"] == "relay"
    [u] = doc["UserDatabases"]
    assert (u["PluginName"], u["MailDomain"]) == ("jsonFileUserDB", "example.org")
    assert doc["SMTPQueue"]["Config"]["SMTPQueueDir"] == dirs["queue"]
    # The queue store was opened by the run: its metadata database exists.
    assert os.listdir(dirs["queue"]), server_log
