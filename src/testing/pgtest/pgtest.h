// A real PostgreSQL 15 for tests: one server per test binary, started on
// first use on a free loopback port in a temporary directory, stopped at
// exit (also when the test process dies). Tests connect as a role with
// password authentication, each suite in a database of its own. It runs
// without fsync unless ORVO_PGTEST_DURABLE=1 (for benchmarks).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qaxlibs/commerr/commerr.h"
#include "testing/testctx.h"
#include "util/pg/pg.h"

namespace orvo::testing::pgtest {

class Server {
 public:
  // The role tests connect as over TCP (scram-sha-256); the password holds
  // a blank, an at sign, a colon and a slash on purpose.
  static constexpr const char* kUser = "orvo_test";
  static constexpr const char* kPassword = "s3cr et@pa:ss/wd";

  // The binary-wide server; the error says why it could not be started
  // (asked again, the same error is given at once).
  static Result<Server*> Shared();

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // Parameters of the test role for a database.
  util::pg::ConnParams Params(const std::string& dbname) const;
  // The superuser over the Unix socket (trust), for set-up statements.
  util::pg::ConnParams AdminParams(const std::string& dbname = "postgres") const;

  // A new empty database owned by the test role, named from the prefix.
  Result<std::string> CreateDatabase(const std::string& prefix);
  // The database of the running GoogleTest suite, made on first use.
  Result<std::string> SuiteDatabase();
  // Runs a script as the superuser in a database.
  Status AdminExec(const std::string& dbname, const std::string& sql);

  // pg_ctl stop (fast) and start again on the same data directory and port.
  Status Stop();
  Status Start();
  bool Running() const;

  ~Server();

 private:
  Server() = default;
  Status Init();
  Status StartOn(int port);
  Status Ctl(const std::vector<std::string>& args);

  std::string dir_;   // temporary directory (socket, log)
  std::string data_;  // data directory
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool running_ = false;
  int watchdog_fd_ = -1;
  std::mutex mu_;
  std::map<std::string, std::string> suite_dbs_;
  int db_seq_ = 0;
};

// The connection parameters in a libpq URL held by the environment variable
// var ("postgresql://user:password@host:26257/db?sslmode=verify-full"), for
// suites that also run against a real server when one is named; nullopt
// when the variable is unset or empty, an error when the URL is malformed.
Result<std::optional<util::pg::ConnParams>> ParamsFromEnvUrl(const char* var);

}  // namespace orvo::testing::pgtest

// Binds `srv` (Server*) to the shared server, or skips the test with the
// reason; under CI=true the test fails instead. For test bodies and SetUp.
#define ORVO_PGTEST_SERVER(srv)                                                              \
  ::orvo::testing::pgtest::Server* srv = nullptr;                                            \
  if (auto orvo_pgtest_r_ = ::orvo::testing::pgtest::Server::Shared(); !orvo_pgtest_r_) {    \
    ORVO_SKIP_OR_FAIL("PostgreSQL could not be started: " << orvo_pgtest_r_.error().Text()); \
  } else                                                                                     \
    srv = *orvo_pgtest_r_
