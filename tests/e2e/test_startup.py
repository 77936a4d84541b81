"""Start-up, restart and shutdown of the real server binaries."""
import glob
import json
import os
import re
import signal
import smtplib
import socket
import sqlite3
import stat
import subprocess
import time

import pytest

from conftest import (BIN_DIR, RealServer, add_test_certificate, add_test_user, free_port, preset_mail_ports,
                      run_server, server_bin, skip_or_fail, wait_listening, wait_port, write_ini)


def testbin_path():
    return os.path.join(BIN_DIR, "orvo_server", "orvo_server_testbin")


def env_for(ini):
    env = dict(os.environ)
    env["ORVO_INI"] = ini
    env["ORVO_JOURNAL"] = "stderr"
    return env


def start_and_stop_real_binary(ini, http, log):
    with open(log, "a+") as errf:
        p = subprocess.Popen([server_bin()], env=env_for(ini), stderr=errf, stdout=subprocess.DEVNULL)
        try:
            # Every plug-in kind has a member now: the console of first-run mode answers.
            assert wait_port(http), open(log).read()
        finally:
            p.send_signal(signal.SIGTERM)
            assert p.wait(timeout=20) == 0, open(log).read()


def test_real_binary_starts_in_first_run_mode_and_writes_cfg(tmpdir_path):
    ini = os.path.join(tmpdir_path, "orvo.conf")
    data = os.path.join(tmpdir_path, "data")
    http = write_ini(ini, data)
    log = os.path.join(tmpdir_path, "stderr.log")
    start_and_stop_real_binary(ini, http, log)
    # The system configuration was created before the plug-ins were loaded.
    path = os.path.join(data, "cfg.gob")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    raw = open(path).read()
    assert raw == '{\n\t"NodeID": "%s",\n\t"SettingsDB": null\n}' % json.loads(raw)["NodeID"]
    node = json.loads(raw)["NodeID"]
    assert re.fullmatch(r"[0-9a-f]{32}", node)
    start_and_stop_real_binary(ini, http, log)
    assert json.loads(open(path).read())["NodeID"] == node  # kept across starts
    # The missing data directory was said to be made, on the first start only.
    assert open(log).read().count("<6>[System] Data directory %s did not exist: created it\n" % data) == 1


@pytest.mark.parametrize(
    "text,code,needle",
    [
        ("[global]\ndataDir = {d}\n[WEB]\n", 1, "<3>[SYSTEM] Invalid INI section (Log)"),
        ("[global]\ndataDir = {d}\n[log]\n[WEB]\n", 1, "Invalid INI section (Log)"),
        ("[global\ndataDir = {d}\n", 2, ""),
        ('[global]\ndataDir = {d}\n[Log]\n[WEB]\nadminPassword = "a\\qb"\n', 2, "adminPassword"),
        ("[global]\ndataDir = {d}\n[Log]\ndebug = yes\n[WEB]\n", 2,
         'orvo.conf: line 4: invalid value of key "debug" in section [Log]'),
        ("[global]\ndataDir = {d}\n[Log]\n[WEB]\nhttpPort = abc\n", 2,
         'orvo.conf: line 5: invalid value of key "httpPort" in section [WEB]: "abc" is not an integer'),
    ],
)
def test_ini_faults_end_with_their_status(tmpdir_path, text, code, needle):
    ini = os.path.join(tmpdir_path, "orvo.conf")
    with open(ini, "w") as f:
        f.write(text.format(d=tmpdir_path))
    r = run_server(ini, env_extra={"ORVO_JOURNAL": "stderr"})
    assert r.returncode == code, r.stderr
    assert needle in r.stderr


class Server:
    def __init__(self, tmp, settings_db=None):
        self.ini = os.path.join(tmp, "orvo.conf")
        self.data = os.path.join(tmp, "data")
        os.makedirs(self.data)
        self.http = write_ini(self.ini, self.data)
        if settings_db:
            with open(os.path.join(self.data, "cfg.gob"), "w") as f:
                json.dump({"NodeID": "", "SettingsDB": settings_db}, f)
        self.errf = open(os.path.join(tmp, "stderr.log"), "w+")
        self.p = subprocess.Popen([testbin_path()], env=env_for(self.ini), stderr=self.errf, stdout=subprocess.DEVNULL)

    def log(self):
        self.errf.flush()
        with open(self.errf.name) as f:
            return f.read()

    def wait_log(self, text, count=1, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log().count(text) >= count:
                return True
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        return False

    def stop(self, sig=signal.SIGTERM):
        self.p.send_signal(sig)
        return self.p.wait(timeout=20)


def test_first_run_serves_console_and_sigterm_exits_0(tmpdir_path):
    s = Server(tmpdir_path)
    assert s.wait_log("test: run started"), s.log()
    assert wait_port(s.http)
    assert s.stop() == 0
    log = s.log()
    assert "<6>[System] Shutting down" in log
    assert log.rstrip().endswith("<6>[System] System exit")
    # It said which file it read, that the data directory was made, and why no mail port answers.
    assert "<6>[System] INI file: %s\n" % s.ini in log
    assert re.search(r"<6>\[Console\] listening on \S+:%d\n" % s.http, log), log
    assert "<6>[System] First-run mode: no settings database is chosen in %s; only the web console starts, " \
        "at http://localhost:%d/, and no mail service listens" % (os.path.join(s.data, "cfg.gob"), s.http) in log


def test_sqlite_settings_get_defaults_and_restart_keeps_process(tmpdir_path):
    dbdir = os.path.join(tmpdir_path, "db")
    os.makedirs(dbdir)
    ports = preset_mail_ports(dbdir)
    s = Server(tmpdir_path, {"PluginName": "sqliteSettingsDB", "Params": {"DatabaseDir": dbdir}})
    assert s.wait_log("test: run started"), s.log()
    # The defaults were written beside the ports stored before, which the run listens on.
    db = sqlite3.connect(os.path.join(dbdir, "settingsdb.sqlite3"))
    try:
        value = lambda name, col: db.execute("SELECT p.%s FROM names n JOIN param_values p ON p.name_id = n.id "
                                             "WHERE n.name = ?" % col, (name,)).fetchone()
        assert value("ServerName", "str_value") == ("mail.example.com",)
        assert value("IMAPListenPort", "int_value") == (ports["imap"],)
    finally:
        db.close()
    assert wait_listening([ports["imap"]]), s.log()
    pid = s.p.pid
    s.p.send_signal(signal.SIGHUP)
    assert s.wait_log("test: run started", count=2), s.log()
    assert s.p.pid == pid and s.p.poll() is None
    log = s.log()
    assert log.count("[System] Shutting down") == 1 and "System exit" not in log
    # SIGINT ends the process like SIGTERM.
    assert s.stop(signal.SIGINT) == 0
    assert "<6>[System] System exit" in s.log()
    # The node id was assigned and the settings choice kept.
    cfg = json.load(open(os.path.join(s.data, "cfg.gob")))
    assert len(cfg["NodeID"]) == 32 and cfg["SettingsDB"]["PluginName"] == "sqliteSettingsDB"


def test_unopenable_settings_database_exits_3(tmpdir_path):
    blocker = os.path.join(tmpdir_path, "file")
    open(blocker, "w").close()
    s = Server(tmpdir_path, {"PluginName": "sqliteSettingsDB", "Params": {"DatabaseDir": blocker + "/sub"}})
    assert s.p.wait(timeout=20) == 3
    # The error names the file and the system's reason.
    assert "<3>[System error] unable to open database file: %s/sub/settingsdb.sqlite3: Not a directory" % blocker \
        in s.log()


def wait_exit(p, timeout=20):
    """The exit status of p, or None when it still runs after timeout (it is then killed)."""
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


def test_midnight_in_first_run_mode_leaves_the_server_running(tmpdir_path):
    """The daily job runs at local midnight, also in a run that has no settings database yet: the
    real binary under a clock a few seconds before midnight skips the job and serves on."""
    libs = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    if not libs:
        skip_or_fail("faketime is not installed")
    ini = os.path.join(tmpdir_path, "orvo.conf")
    http = write_ini(ini, os.path.join(tmpdir_path, "data"))
    log = os.path.join(tmpdir_path, "stderr.log")
    # The library itself, not the faketime wrapper, so that the signal reaches the server.
    # The monotonic clock stays true: the run's waits are measured on it.
    env = dict(env_for(ini), TZ="UTC", LD_PRELOAD=libs[0], FAKETIME_DONT_FAKE_MONOTONIC="1",
               FAKETIME="@%s 23:59:57" % time.strftime("%Y-%m-%d", time.gmtime()))
    # A sanitizer build wants its runtime first among the libraries; the
    # preloaded clock comes before it, which it then accepts.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    with open(log, "w+") as errf:
        p = subprocess.Popen([server_bin()], env=env, stderr=errf, stdout=subprocess.DEVNULL)
        try:
            assert wait_port(http), open(log).read()
            deadline = time.time() + 30
            while "daily reset" not in open(log).read() and p.poll() is None and time.time() < deadline:
                time.sleep(0.1)
            assert "<4>[DEBUG] mailstorage daily reset skipped: no settings database is chosen\n" in open(log).read()
            assert p.poll() is None, open(log).read()
            assert wait_port(http, timeout=2)
        finally:
            p.send_signal(signal.SIGTERM)
            code = wait_exit(p)
    assert code == 0, open(log).read()


@pytest.mark.parametrize("taken,certificate,stops", [
    (("smtp", "imap"), False, True),  # every listener that was to start (no certificate: no SMTPS, no IMAPS)
    (("imap",), False, False),  # SMTP listens
    (("smtp", "imap"), True, False),  # SMTPS and IMAPS listen
])
def test_a_server_none_of_whose_mail_listeners_listens_stops(tmp_path, taken, certificate, stops):
    """A server started on mail ports that other sockets hold says why it serves no mail and exits with status 5;
    one with a mail listener that listens serves on."""
    srv = RealServer(str(tmp_path))
    if certificate:
        add_test_certificate(srv, str(tmp_path))
    holders = []
    try:
        for name in taken:
            h = socket.socket()
            holders.append(h)
            h.bind(("127.0.0.1", srv.ports[name]))
            h.listen(1)
        if not stops:
            started = ("smtp", "imap") + (("smtps", "imaps") if certificate else ())
            free = [k for k in started if k not in taken]
            srv.start(listening=free)
            time.sleep(1)  # the run looks at its listeners every tenth of a second
            assert srv.proc.poll() is None and "No mail service" not in srv.output(), srv.output()
            assert srv.stop() == 0, srv.output()
            return
        srv.errf = open(srv.log, "w+")
        srv.proc = subprocess.Popen([server_bin()], env=env_for(srv.ini), stderr=srv.errf, stdout=subprocess.DEVNULL)
        code = wait_exit(srv.proc, timeout=30)
        srv.errf.close()
        text = srv.output()
        assert code == 5, text
        assert ("<3>[System error] No mail service could listen: SMTP: listen tcp %d: Address already in use, IMAP: "
                "listen tcp %d: Address already in use; the server stops\n" % (srv.ports["smtp"], srv.ports["imap"])
                in text), text
        assert "System exit" not in text, text
    finally:
        for h in holders:
            h.close()


def test_one_server_per_data_directory(tmp_path):
    first = RealServer(str(tmp_path / "first"))
    add_test_user(first, "ann@example.org", "pw")
    first.start()
    data = first.dirs["data"]
    try:
        # A second server on the same data directory (the same INI file) stops at once: it would
        # deliver the shared queue beside the first.
        log = str(tmp_path / "second.log")
        with open(log, "w") as errf:
            second = subprocess.Popen([server_bin()], env=env_for(first.ini), stderr=errf, stdout=subprocess.DEVNULL)
            code = wait_exit(second)
        text = open(log).read()
        assert code == 4, text
        assert ("<3>[System error] Data directory %s is in use by another orvo_server (process %d), which holds %s: "
                "this one does not start\n" % (data, first.proc.pid, os.path.join(data, "orvo.lock"))) in text
        assert "listening on" not in text and "First-run mode" not in text and "Normal mode" not in text
        # The first one serves on.
        with smtplib.SMTP("127.0.0.1", first.ports["smtp"], timeout=10) as c:
            assert c.sendmail("a@example.net", ["ann@example.org"], b"Subject: x\r\n\r\nbody\r\n") == {}
    finally:
        first.proc.kill()  # as a crash would: the lock goes with the process
        first.proc.wait()
        first.errf.close()
    # The next server on that data directory starts.
    first.start()
    assert first.stop() == 0, first.output()
