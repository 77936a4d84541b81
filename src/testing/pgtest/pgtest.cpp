/*
 * Runs a private PostgreSQL server for the tests of one process. Server::Shared starts it on first
 * use: Init copies a prepared data directory, sets up a watchdog process for the cleanup, starts
 * the server on a free loopback port and creates the role that tests log in with. Tests then ask
 * for databases of their own and connect with Params, while administrative SQL goes through the
 * Unix socket as the superuser. ParamsFromEnvUrl is separate and reads connection settings from an
 * environment variable.
 */
#include "testing/pgtest/pgtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <libpq-fe.h>

#include "testing/proc/proc.h"

namespace orvo::testing::pgtest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

// PostgreSQL refuses to run as root, so root runs switch to the postgres user for its tools.
bool AsRoot() { return ::geteuid() == 0; }

// The command line, run as the postgres user when we are root.
std::vector<std::string> AsPostgres(std::vector<std::string> args) {
  if (!AsRoot()) return args;
  // The "--" ends the options of runuser, so that flags such as -D reach the command itself.
  std::vector<std::string> out{"runuser", "-u", "postgres", "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Runs argv with its output appended to `log`; returns the exit status
// (0 at once for a process left running in a session of its own).
int Run(const std::vector<std::string>& argv, const std::string& log, bool setsid = false, int stdin_fd = -1) {
  pid_t pid = proc::Spawn(argv, log, stdin_fd, setsid);
  // A process that could not be spawned gives -1, which callers treat like any other nonzero
  // status.
  if (pid < 0) return -1;
  if (setsid) return 0;  // left running
  return proc::Wait(pid);
}

// The port is only known to be free at this moment; nothing reserves it until the server binds it,
// which is why Init tries more than once.
Result<int> FreePort() {
  int port = proc::FreeLoopbackPort();
  if (port < 0) return commerr::Fail("cannot bind a loopback port");
  return port;
}

// Does nothing unless run as root, since otherwise the server runs as the user who already owns
// the path.
Status ChownPostgres(const std::string& path) {
  if (!AsRoot()) return Ok();
  passwd* pw = ::getpwnam("postgres");
  if (!pw) return commerr::Fail("no postgres user to run the server as");
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return commerr::Fail("chown " + path + " failed");
  return Ok();
}

// A data directory made by initdb once per machine and copied for each
// server: initdb is the slow part of a start.
Status CopyTemplate(const std::string& data, const std::string& log) {
  // The user id keeps templates of different users apart; the one made by root runs belongs to
  // postgres.
  std::string tmpl = fmt::format("/tmp/orvo-pgtest-template-15-{}", ::geteuid());
  // Test processes running side by side meet at this lock: one runs initdb while the others wait,
  // then find the template ready. It is held during the copy as well.
  int lock = ::open((tmpl + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) return commerr::Fail("cannot open the template lock");
  ::flock(lock, LOCK_EX);
  Status st = Ok();
  if (!fs::exists(tmpl + "/PG_VERSION")) {
    std::error_code ec;
    // Leftovers of an interrupted run are cleared first. initdb works in the ".new" directory and
    // the rename comes last, so a template with a PG_VERSION under the final name is a complete
    // one.
    fs::remove_all(tmpl + ".new", ec);
    fs::remove_all(tmpl, ec);
    // Local socket connections need no password, which AdminParams relies on; TCP connections must
    // give one, as Params does.
    int rc = Run(AsPostgres({fmt::format("{}initdb", kBin), "-D", tmpl + ".new", "-U", "postgres", "--no-sync",
                             "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C"}),
                 log);
    if (rc != 0) st = commerr::Fail(fmt::format("initdb failed (status {}): {}", rc, proc::Tail(log)));
    else fs::rename(tmpl + ".new", tmpl, ec);
    if (st && ec) st = commerr::Fail("cannot move the template into place: " + ec.message());
  }
  if (st) {
    // data must not exist yet, or cp would put the template inside it. The -a keeps owner and
    // modes, which the server checks on its data directory.
    int rc = Run({"cp", "-a", tmpl, data}, log);
    if (rc != 0) st = commerr::Fail(fmt::format("copying the template failed: {}", proc::Tail(log)));
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return st;
}

// Turns a test name into the stem of a database name: "Foo/Bar" becomes "foo_bar" and an empty
// name "db". The cut at 40 characters leaves room for the number that CreateDatabase adds within
// PostgreSQL's limit of 63 bytes.
std::string Sanitize(const std::string& s) {
  std::string out;
  for (char c : s) out += std::isalnum(uint8_t(c)) ? char(std::tolower(uint8_t(c))) : '_';
  if (out.size() > 40) out.resize(40);
  return out.empty() ? "db" : out;
}

}  // namespace

// A failed start is remembered, so later callers get the same error at once instead of going
// through the whole start again. The server lives in a static and is destroyed at normal process
// exit.
Result<Server*> Server::Shared() {
  static std::mutex mu;
  static std::unique_ptr<Server> srv;
  static Error failed;
  std::lock_guard lk(mu);
  if (srv) return srv.get();
  if (failed) return std::unexpected(failed);
  std::unique_ptr<Server> s(new Server());
  Status st;
  try {
    // The filesystem calls in Init can throw; the exception is turned into an error so that it is
    // remembered as well.
    st = s->Init();
  } catch (const std::exception& e) {
    st = commerr::Fail(std::string("starting PostgreSQL: ") + e.what());
  }
  if (!st) {
    failed = st.error();
    return std::unexpected(failed);
  }
  srv = std::move(s);
  return srv.get();
}

Status Server::Init() {
  if (!fs::exists(fmt::format("{}pg_ctl", kBin))) return commerr::Fail("PostgreSQL 15 is not installed");
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) return commerr::Fail("no temporary directory: " + ec.message());
  std::string tmpl = (tmp / "orvo-pgtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return commerr::Fail("mkdtemp failed");
  dir_ = tmpl;
  data_ = dir_ + "/data";
  // The server puts its socket and its log into this directory, so its user must own it.
  ORVO_TRY(ChownPostgres(dir_));
  std::string log = dir_ + "/cmd.log";
  ORVO_TRY(CopyTemplate(data_, log));

  // The watchdog stops the server and removes the directory when this
  // process ends, however it ends: it waits for the end of a pipe that only
  // this process holds open.
  int fds[2];
  // Close-on-exec keeps the write end out of programs started later; a copy held there would delay
  // the end of file the watchdog waits for.
  if (::pipe2(fds, O_CLOEXEC) == 0) {
    std::string stop = fmt::format("{}pg_ctl stop -D '{}' -m immediate -w", kBin, data_);
    if (AsRoot()) stop = "runuser -u postgres -- " + stop;
    std::string script = fmt::format("read x; {} >/dev/null 2>&1; rm -rf '{}'", stop, dir_);
    // The read end becomes the shell's stdin. A session of its own keeps the watchdog clear of a
    // Ctrl-C meant for the tests.
    Run({"/bin/sh", "-c", script}, "/dev/null", true, fds[0]);
    ::close(fds[0]);
    watchdog_fd_ = fds[1];
  }

  Error last;
  // Another process may take the port between FreePort and the server's bind, so each attempt
  // picks a new one. A success clears last, and only the error of a third failure is reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = ORVO_TRY(FreePort());
    auto st = StartOn(port);
    if (st) {
      last = Error();
      break;
    }
    last = st.error();
  }
  if (last) return commerr::Fail(last);
  ORVO_TRY(AdminExec("postgres", fmt::format("create role {} login createdb password '{}'", kUser, kPassword)));
  return Ok();
}

Server::~Server() {
  // The pipe is closed last, after the server is stopped and the directory removed. The watchdog
  // then wakes and repeats both steps with nothing left to do.
  if (running_) (void)Ctl({"stop", "-D", data_, "-m", "immediate", "-w"});
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  if (watchdog_fd_ >= 0) ::close(watchdog_fd_);
}

// args must not be empty, as the error text uses its first element. The text also quotes the
// server's own log, because pg_ctl often says only that the start failed.
Status Server::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{fmt::format("{}pg_ctl", kBin)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string log = dir_ + "/cmd.log";
  int rc = Run(AsPostgres(argv), log);
  if (rc != 0)
    return commerr::Fail(fmt::format("pg_ctl {} failed (status {}): {}\n{}", args[0], rc, proc::Tail(log),
                                     proc::Tail(dir_ + "/log")));
  return Ok();
}

Status Server::StartOn(int port) {
  // Tests need no durability; benchmarks that compare with durable peers ask
  // for it with ORVO_PGTEST_DURABLE=1.
  const char* durable = std::getenv("ORVO_PGTEST_DURABLE");
  // Only the exact value "1" turns durability on; it also raises shared_buffers from 16MB to
  // 128MB.
  const bool keep = durable && std::string_view(durable) == "1";
  std::string opts = fmt::format(
      "-p {} -k {} -c listen_addresses=127.0.0.1 {}-c max_connections=200 -c shared_buffers={}",
      port, dir_, keep ? "" : "-c fsync=off -c synchronous_commit=off -c full_page_writes=off ",
      keep ? "128MB" : "16MB");
  ORVO_TRY(Ctl({"start", "-D", data_, "-l", dir_ + "/log", "-w", "-t", "60", "-o", opts}));
  // Set only after pg_ctl has waited for the server to accept connections, so a failed attempt
  // leaves both fields as they were.
  port_ = port;
  running_ = true;
  return Ok();
}

Status Server::Stop() {
  std::lock_guard lk(mu_);
  // Fast mode disconnects clients and shuts down cleanly. Stopping a server that is already down
  // is an error, unlike starting one that is up.
  ORVO_TRY(Ctl({"stop", "-D", data_, "-m", "fast", "-w", "-t", "60"}));
  running_ = false;
  return Ok();
}

Status Server::Start() {
  std::lock_guard lk(mu_);
  if (running_) return Ok();
  // Reuses the old port, so parameters handed out before Stop remain valid.
  ORVO_TRY(StartOn(port_));
  return Ok();
}

bool Server::Running() const { return running_; }

util::pg::ConnParams Server::Params(const std::string& dbname) const {
  util::pg::ConnParams p;
  p.host = host_;
  p.port = port_;
  p.dbname = dbname;
  p.user = kUser;
  p.password = kPassword;
  p.sslmode = "prefer";
  p.connect_timeout = 10;
  return p;
}

util::pg::ConnParams Server::AdminParams(const std::string& dbname) const {
  util::pg::ConnParams p;
  // A host that begins with a slash is taken by libpq as the directory of the Unix socket.
  p.host = dir_;
  p.port = port_;
  p.dbname = dbname;
  p.user = "postgres";
  p.sslmode = "disable";
  return p;
}

Status Server::AdminExec(const std::string& dbname, const std::string& sql) {
  auto ctx = Context::Background();
  auto conn = ORVO_TRY(util::pg::Conn::Open(ctx, AdminParams(dbname)));
  ORVO_TRY(conn->ExecScript(ctx, sql));
  return Ok();
}

Result<std::string> Server::CreateDatabase(const std::string& prefix) {
  std::string name;
  {
    std::lock_guard lk(mu_);
    // The counter makes names unique within this server: prefixes "Foo" and "foo" can give foo_1
    // and foo_2.
    name = fmt::format("{}_{}", Sanitize(prefix), ++db_seq_);
  }
  ORVO_TRY(AdminExec("postgres", fmt::format("create database \"{}\" owner {}", name, kUser)));
  return name;
}

Result<std::string> Server::SuiteDatabase() {
  std::string suite = "suite";
  // Outside a running test suite the name stays "suite", so such callers share one database.
  if (auto* ts = ::testing::UnitTest::GetInstance()->current_test_suite()) suite = ts->name();
  {
    std::lock_guard lk(mu_);
    if (auto it = suite_dbs_.find(suite); it != suite_dbs_.end()) return it->second;
  }
  // The lock is released before this call, because CreateDatabase takes mu_ itself.
  auto name = ORVO_TRY(CreateDatabase(suite));
  std::lock_guard lk(mu_);
  suite_dbs_[suite] = name;
  return name;
}

Result<std::optional<util::pg::ConnParams>> ParamsFromEnvUrl(const char* var) {
  const char* url = std::getenv(var);
  // An unset or empty variable is not an error; the empty optional tells the caller that no server
  // was configured.
  if (!url || !*url) return std::optional<util::pg::ConnParams>();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url, &err);
  if (!opts) {
    // libpq leaves the message null when it ran out of memory.
    std::string msg = err ? err : "out of memory";
    if (err) PQfreemem(err);
    return commerr::Fail(commerr::Errorf("{}: {}", var, msg));
  }
  util::pg::ConnParams p;
  // The array lists every option libpq knows and ends with a null keyword; options that were not
  // given have a null value. For "host=h port=5433 application_name=t" this sets host and port and
  // puts application_name into extra.
  for (auto* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    std::string k = o->keyword, v = o->val;
    if (k == "host") p.host = v;
    else if (k == "port") p.port = std::atoi(v.c_str());
    else if (k == "dbname") p.dbname = v;
    else if (k == "user") p.user = v;
    else if (k == "password") p.password = v;
    else if (k == "sslmode") p.sslmode = v;
    else if (k == "connect_timeout") p.connect_timeout = std::atoi(v.c_str());
    else if (k != "client_encoding" && !v.empty()) p.extra[k] = v;
  }
  PQconninfoFree(opts);
  return std::optional<util::pg::ConnParams>(std::move(p));
}

}  // namespace orvo::testing::pgtest
