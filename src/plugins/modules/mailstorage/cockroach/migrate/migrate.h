// Schema of the CockroachDB mail storage: the general set (once per domain
// database, version table general_schema_migrations) and the per-mailbox
// set (one per table prefix, version table "<prefix>_schema_migrations", its
// files templates over {{.prefix}}). Runs on one version table exclude each
// other through a lock row in "<version table>_locks"; a run that finds the
// lock taken waits for it, so concurrent opens of one mailbox both succeed.
// Every run uses a connection of its own made from the pool's settings.
//
// With the environment variable ORVO_TEST_COCKROACH_STANDIN set (non-empty),
// the texts are translated for a PostgreSQL server standing in for a cluster
// in tests: hash-sharded indexes become plain ones.
#pragma once

#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::cockroach::migrate {

Status GeneralMigrate(const Context& ctx, util::pg::Pool& pool);
Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix);
// Every down migration of the prefix from its version to none.
Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix);

// The stand-in's text of a migration: every "(...) using hash" of an index
// becomes "(...)"; nothing else changes.
std::string StandInText(std::string_view sql);

}  // namespace orvo::plugins::modules::mailstorage::cockroach::migrate
