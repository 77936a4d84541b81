// Schema of the PostgreSQL mail storage: the general set (once per domain
// database, version table schema_migrations) and the per-mailbox set (one
// per table prefix, version table "<prefix>_schema_migrations", its files
// templates over {{.prefix}}). Every run uses a connection of its own made
// from the pool's settings, serialised per version table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::migrate {

Status GeneralMigrate(const Context& ctx, util::pg::Pool& pool);
Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix);
// The condition of Dialect::MboxCurrent for this storage's per-mailbox set
// (prefix valid).
std::string MboxCurrent(const std::string& prefix);
// Every down migration of the prefix from its version to none.
Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix);

// The pieces of a run that the CockroachDB storage's runs share.

// Whether prefix is one the storages make (hexadecimal digits, "sh_fol"):
// a prefix enters statement texts unescaped.
bool ValidPrefix(const std::string& prefix);
// The newest version among embedded migration files (0 for none).
int64_t NewestVersion(const std::map<std::string, std::string_view>& files);
// Whether the version table records version newest, clean: one read on a
// pooled connection, where a run needs a connection of its own and a lock.
// A missing version table (a new mailbox) or any failure says no.
bool UpToDate(const Context& ctx, util::pg::Pool& pool, const std::string& versionTable, int64_t newest);

enum class Way { kUp, kDown };
// Runs src up or down on the pool's database, on a runner connection of its
// own, then closes src (a failure to close is a debug line).
Status RunSet(const Context& ctx, const util::pg::Pool& pool, util::migrate::Source& src, Way way,
              util::pg::LockMode mode, const std::string& table, const std::string& lockTable = "");

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::migrate
