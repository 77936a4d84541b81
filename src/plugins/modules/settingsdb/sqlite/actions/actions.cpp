/*
 * Serves two named actions from a static table that the store's Do looks up: one returns a button
 * row, the other tries out whether a directory can hold a writable database. The trial opens a
 * pool on a check file, makes and drops a table, and closes the pool before it reports.
 */
#include "plugins/modules/settingsdb/sqlite/actions/actions.h"

#include "pagekit/elements/elements.h"
#include "plugins/modules/settingsdb/sqlite/sqlite.h"
#include "util/sqlite/sqlite.h"

namespace orvo::plugins::modules::settingsdb::sqlite::actions {

namespace el = orvo::pagekit::elements;
namespace sq = orvo::util::sqlite;

namespace {

// Posts the unsaved settings form to the console action "settingsdb_check".
Result<std::any> GetCheckBlock(const Context&, const orvotypes::DoArgs&) {
  return std::any(el::CheckButtonRow("Проверить доступность", "settingsdb_check"));
}

Result<std::any> Check(const Context& ctx, const orvotypes::DoArgs& args) {
  auto it = args.find("DatabaseDir");
  if (it == args.end()) return commerr::Fail("global plugin parameter not set");
  // The pointer form of any_cast gives null on another type instead of throwing; only a
  // std::string passes, not a char pointer.
  const auto* dir = std::any_cast<std::string>(&it->second);
  if (!dir) return commerr::Fail("parameter DatabaseDir is not a text");
  // The check file is an empty database: default file mode.
  auto pool = ORVO_TRY(OpenPool(DbPath(*dir, kCheckFile), 0));
  // Inside the lambda an early return leaves only the lambda, so the pool below is closed on
  // failure too, after the lease and the transaction are gone.
  Status st = [&]() -> Status {
    auto lease = ORVO_TRY(pool->Acquire(ctx));
    auto tx = ORVO_TRY(sq::Tx::Begin(lease.db()));
    ORVO_TRY(lease->Exec("create table if not exists foo_bar(\n id integer primary key,\n name text not null\n)"));
    ORVO_TRY(lease->Exec("drop table foo_bar"));
    ORVO_TRY(tx.Commit());
    return Ok();
  }();
  auto closed = pool->Close();
  // The error of the trial itself goes before one from closing.
  if (!st) return commerr::Fail(st.error());
  if (!closed) return commerr::Fail(closed.error());
  return std::any();
}

}  // namespace

const std::map<std::string, Action>& DoActions() {
  static const std::map<std::string, Action> table = {
      {"get_check_block", GetCheckBlock},
      {"check", Check},
  };
  return table;
}

}  // namespace orvo::plugins::modules::settingsdb::sqlite::actions
