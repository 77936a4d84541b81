// The behaviour suite of the SQL queue stores, on this store over the test
// PostgreSQL.
#include <gtest/gtest.h>

#include "plugins/modules/smtpqueue/cockroach/cockroach.h"
#include "plugins/modules/smtpqueue/pgsql/queue_suite.h"
#include "testing/pgtest/pgtest.h"

namespace orvo::plugins::modules::smtpqueue::cockroach {
namespace {

using pgsql::suite::SqlQueuePages;
using pgsql::suite::SqlQueueSuite;

// CockroachDB runs every transaction serializably: so does the stand-in's
// database. The store relies on it (a selection that read no mark for an
// item another node marked meanwhile conflicts and runs again).
pgsql::suite::Member StandIn() {
  auto m = pgsql::suite::OnTestServer("cockroach", SdbPluginRoot(), [] { return New(); });
  m.freshDatabase = []() -> Result<std::string> {
    auto* s = ORVO_TRY(testing::pgtest::Server::Shared());
    auto db = ORVO_TRY(s->CreateDatabase("crqsuite"));
    ORVO_TRY(s->AdminExec(db, "alter database " + db + " set default_transaction_isolation = serializable"));
    return db;
  };
  return m;
}

INSTANTIATE_TEST_SUITE_P(Cockroach, SqlQueueSuite, ::testing::Values(StandIn()), pgsql::suite::MemberName);
INSTANTIATE_TEST_SUITE_P(Cockroach, SqlQueuePages, ::testing::Values(StandIn()), pgsql::suite::MemberName);

}  // namespace
}  // namespace orvo::plugins::modules::smtpqueue::cockroach
