// Test support of the CockroachDB queue store: a store opened on a fresh
// database, of the test PostgreSQL (the stand-in) or of a real cluster.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/smtpqueue/cockroach/cockroach.h"
#include "testing/pgtest/pgtest.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::testenv {

// The variable that names a cluster for the suites that also run on one.
inline constexpr const char* kClusterUrlVar = "ORVO_TEST_COCKROACH_URL";

struct Fresh {
  std::shared_ptr<cockroachQ> store;  // initialised and opened
  util::pg::ConnParams params;        // the fresh database, as the store's user
};

// ctx carries the settings database (a memsettings one) into which the
// store's settings are written: the database, MaxConn 4, MaxQueueItems 20.
Result<Fresh> OpenOnFreshDatabase(const Context& ctx, testing::pgtest::Server& srv);
// The same on the cluster: a new database made with the URL's user, which
// the store reaches with the URL's parameters (TLS files included).
Result<Fresh> OpenOnCluster(const Context& ctx, const util::pg::ConnParams& cluster);
// Drops a database OpenOnCluster made.
Status DropOnCluster(const util::pg::ConnParams& cluster, const std::string& dbname);

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::testenv
