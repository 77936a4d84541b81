// Runs of the storage's two migration sets: the general set once per domain
// database, the per-mailbox set (templates over the table prefix) per mailbox.
#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"

#include <algorithm>
#include <cstdlib>

#include "qaxlibs/journal/journal.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"
#include "util/schemasteps/schemasteps.h"

// Brings a database's tables to the newest embedded version, or takes one mailbox's tables down
// again. The two up entry points first compare the recorded version with the newest one by a cheap
// read on the pool, and only a mismatch reaches RunSet, which works on its own connection. Mailbox
// runs pass through RunMbox, which checks the prefix before it enters any template or table name.
const std::map<std::string, std::string_view>& pgsql2GeneralMigrations();
const std::map<std::string, std::string_view>& pgsql2PerUserMigrations();

namespace orvo::plugins::modules::mailstorage::pgsql2::migrate {

namespace {

Status RunMbox(const Context& ctx, const util::pg::Pool& pool, const std::string& prefix, Way way) {
  if (!ValidPrefix(prefix)) return commerr::Fail(commerr::Errorf("pgsql2: invalid table prefix \"{}\"", prefix));
  auto src = util::schemasteps::Wrap(util::migrate::EmbeddedSource(pgsql2PerUserMigrations()),
                                     util::schemasteps::WithVars({{"prefix", prefix}}));
  return RunSet(ctx, pool, *src, way, util::pg::LockMode::kAdvisory, prefix + "_schema_migrations");
}

}  // namespace

// The prefix goes unescaped inside double quotes, so quotes, spaces and capitals are refused. With
// 40 characters, "_schema_migrations" makes 58 bytes, within PostgreSQL's 63-byte limit for names.
bool ValidPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > 40) return false;
  for (char c : prefix)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

int64_t NewestVersion(const std::map<std::string, std::string_view>& files) {
  int64_t v = 0;
  for (const auto& [name, text] : files) {
    (void)text;
    // The first eight characters are the version: "00000023_x.up.sql" gives 23. Down files don't
    // count.
    if (name.size() > 8 && name.ends_with(".up.sql")) v = std::max<int64_t>(v, std::atoll(name.substr(0, 8).c_str()));
  }
  return v;
}

bool UpToDate(const Context& ctx, util::pg::Pool& pool, const std::string& versionTable, int64_t newest) {
  auto rows = pool.Query(ctx, "select version, dirty from \"" + versionTable + "\" limit 1");
  // After a full down run the table exists but has no row, which also means not up to date.
  if (!rows || rows->Count() != 1) return false;
  auto version = rows->Int(0, 0);
  auto dirty = rows->Bool(0, 1);
  // Equality, not "at least": a version above newest, or a dirty one, is left for the runner to
  // judge.
  return version && dirty && *version == newest && !*dirty;
}

Status RunSet(const Context& ctx, const util::pg::Pool& pool, util::migrate::Source& src, Way way,
              util::pg::LockMode mode, const std::string& table, const std::string& lockTable) {
  auto st = way == Way::kUp ? util::pg::MigrateUp(ctx, pool.ConnSettings(), src, mode, table, lockTable)
                            : util::pg::MigrateDown(ctx, pool.ConnSettings(), src, mode, table, lockTable);
  // The source is closed after a failed run too, so each run needs a fresh one; the run's own
  // status decides the result.
  if (auto cl = src.Close(); !cl) journal::Debug(ctx, commerr::Trace(cl.error()));
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

Status GeneralMigrate(const Context& ctx, util::pg::Pool& pool) {
  // Every new pool of a domain comes here; nearly all find nothing pending,
  // and the read's connection stays in the pool for the first statements.
  static const int64_t newest = NewestVersion(pgsql2GeneralMigrations());
  if (UpToDate(ctx, pool, util::pg::MigrateDriver::kDefaultTable, newest)) return Ok();
  auto src = util::migrate::EmbeddedSource(pgsql2GeneralMigrations());
  return RunSet(ctx, pool, *src, Way::kUp, util::pg::LockMode::kAdvisory, util::pg::MigrateDriver::kDefaultTable);
}

Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  // Every open of a mailbox comes here; nearly all find nothing pending.
  static const int64_t newest = NewestVersion(pgsql2PerUserMigrations());
  // The prefix is checked before the read puts it into a statement; a bad one falls through to
  // RunMbox, which returns the error.
  if (ValidPrefix(prefix) && UpToDate(ctx, pool, prefix + "_schema_migrations", newest)) return Ok();
  return RunMbox(ctx, pool, prefix, Way::kUp);
}

std::string MboxCurrent(const std::string& prefix) {
  static const int64_t newest = NewestVersion(pgsql2PerUserMigrations());
  // An invalid prefix yields a condition that is never true and stays out of the text. For "aa"
  // and version 23 the result tests "aa_schema_migrations" for a clean row 23; PostgreSQL fails
  // the whole statement if that table doesn't exist.
  if (!ValidPrefix(prefix)) return "false";
  return "exists (select 1 from \"" + prefix + "_schema_migrations\" where version = " + std::to_string(newest) +
         " and not dirty)";
}

Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return RunMbox(ctx, pool, prefix, Way::kDown);
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::migrate
