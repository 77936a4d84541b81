// Runs of the CockroachDB storage's two migration sets, with a lock row per
// version table, and the stand-in translation of tests.
#include "plugins/modules/mailstorage/cockroach/migrate/migrate.h"

#include <cstdlib>
#include <regex>

#include "plugins/modules/mailstorage/pgsql2/migrate/migrate.h"
#include "util/migrate/migrate.h"
#include "util/pg/migrate_driver.h"
#include "util/schemasteps/schemasteps.h"

// Declared outside the orvo namespace on purpose: inside it these would name different functions
// and fail to link.
const std::map<std::string, std::string_view>& cockroachGeneralMigrations();
const std::map<std::string, std::string_view>& cockroachPerUserMigrations();

namespace orvo::plugins::modules::mailstorage::cockroach::migrate {

namespace {

namespace shared = pgsql2::migrate;

// Run derives the lock table from this name: general_schema_migrations_locks.
constexpr const char* kGeneralTable = "general_schema_migrations";

// The texts of inner, translated for a PostgreSQL server standing in for a
// cluster.
class StandIn final : public util::migrate::Source {
 public:
  explicit StandIn(std::shared_ptr<util::migrate::Source> inner) : inner_(std::move(inner)) {}
  Result<uint64_t> First() override { return inner_->First(); }
  Result<uint64_t> Next(uint64_t version) override { return inner_->Next(version); }
  Result<uint64_t> Prev(uint64_t version) override { return inner_->Prev(version); }
  Result<util::migrate::Migration> ReadUp(uint64_t version) override { return Translated(inner_->ReadUp(version)); }
  Result<util::migrate::Migration> ReadDown(uint64_t version) override {
    return Translated(inner_->ReadDown(version));
  }
  Status Close() override { return inner_->Close(); }

 private:
  static Result<util::migrate::Migration> Translated(Result<util::migrate::Migration> m) {
    // A failed read has no text to translate and is passed on as it is.
    if (m) m->text = StandInText(m->text);
    return m;
  }
  std::shared_ptr<util::migrate::Source> inner_;
};

std::shared_ptr<util::migrate::Source> ForServer(std::shared_ptr<util::migrate::Source> src) {
  // Read at each run, so a test can set the variable after the program has started. An empty value
  // counts as unset.
  const char* standIn = std::getenv("ORVO_TEST_COCKROACH_STANDIN");
  if (standIn == nullptr || *standIn == '\0') return src;
  return std::make_shared<StandIn>(std::move(src));
}

Status Run(const Context& ctx, const util::pg::Pool& pool, std::shared_ptr<util::migrate::Source> src,
           shared::Way way, const std::string& table) {
  // RunSet gets the source by reference; s keeps it alive until the run has ended.
  auto s = ForServer(std::move(src));
  return shared::RunSet(ctx, pool, *s, way, util::pg::LockMode::kTable, table, table + "_locks");
}

Status RunMbox(const Context& ctx, const util::pg::Pool& pool, const std::string& prefix, shared::Way way) {
  // Checked before anything is built, because the prefix goes into the migration texts and the
  // table names.
  if (!shared::ValidPrefix(prefix))
    return commerr::Fail(commerr::Errorf("cockroach: invalid table prefix \"{}\"", prefix));
  auto src = util::schemasteps::Wrap(util::migrate::EmbeddedSource(cockroachPerUserMigrations()),
                                     util::schemasteps::WithVars({{"prefix", prefix}}));
  // For the prefix "9a" the version table is 9a_schema_migrations and the lock table
  // 9a_schema_migrations_locks.
  return Run(ctx, pool, std::move(src), way, prefix + "_schema_migrations");
}

}  // namespace

std::string StandInText(std::string_view sql) {
  // The closing bracket is part of the match and is therefore put back by the replacement. The
  // word boundary leaves "(a) using hashed" alone; case and line breaks before "using" do not
  // matter.
  static const std::regex hash(R"(\)\s+using\s+hash\b)", std::regex::icase);
  return std::regex_replace(std::string(sql), hash, ")");
}

Status GeneralMigrate(const Context& ctx, util::pg::Pool& pool) {
  return Run(ctx, pool, util::migrate::EmbeddedSource(cockroachGeneralMigrations()), shared::Way::kUp,
             kGeneralTable);
}

Status MboxMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  // Every open of a mailbox comes here; nearly all find nothing pending.
  static const int64_t newest = shared::NewestVersion(cockroachPerUserMigrations());
  // The quick check puts the prefix into a table name, so it is validated first. An invalid prefix
  // falls through to RunMbox, which returns the error; a mailbox not known to be up to date gets
  // the full run under the lock.
  if (shared::ValidPrefix(prefix) && shared::UpToDate(ctx, pool, prefix + "_schema_migrations", newest)) return Ok();
  return RunMbox(ctx, pool, prefix, shared::Way::kUp);
}

// Has no quick check: each call goes through the locked run, and a prefix with nothing to undo
// succeeds.
Status MboxUnMigrate(const Context& ctx, util::pg::Pool& pool, const std::string& prefix) {
  return RunMbox(ctx, pool, prefix, shared::Way::kDown);
}

}  // namespace orvo::plugins::modules::mailstorage::cockroach::migrate
