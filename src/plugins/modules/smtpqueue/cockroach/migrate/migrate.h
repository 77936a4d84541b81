// Schema of the CockroachDB queue store: its own embedded migration files,
// with the version numbers of the PostgreSQL store's, applied under the
// migration lock row (CockroachDB has no advisory locks).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::cockroach::migrate {

// The embedded files, keyed by file name.
const std::map<std::string, std::string_view>& Migrations();

// Brings the schema of the pool's database up to date; nothing to apply is
// success, a dirty recorded version is refused.
Status Migrate(const Context& ctx, const util::pg::Pool& pool);

}  // namespace orvo::plugins::modules::smtpqueue::cockroach::migrate
