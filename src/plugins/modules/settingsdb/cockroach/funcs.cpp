/*
 * Turns the store's operations into single statements on the settings table, where a key is one
 * row and each value type has its own column. The column functions take that column as an
 * argument, so the typed functions differ only in the column and parameters they pass. Writes end
 * in ExecQuery, while membership and presence checks both become a count that CountAbove0 reads.
 */
#include "plugins/modules/settingsdb/cockroach/funcs.h"

#include "plugins/modules/settingsdb/cockroach/exec_query.h"
#include "plugins/modules/settingsdb/pgsql/values.h"

namespace orvo::plugins::modules::settingsdb::cockroach {

using namespace q;
using tables::Settings;
using util::pg::Param;

namespace column {

// Only col is written, so values of other types under the same name stay. The list is bound twice,
// for the insert and for the update, hence the copies instead of a move.
Status Set(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col, Param list) {
  ORVO_TRY(ExecQuery(ctx, pool,
                     Upsert(Settings.T, {{&Settings.Name, V(name)}, {&col, V(list)}}, "name", {{&col, V(list)}})));
  return Ok();
}

Result<util::pg::Rows> Get(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col) {
  auto s = ORVO_TRY(Render(
      Build({.cols = {C(col)}, .from = &Settings.T, .where = Eq(C(Settings.Name), V(name)), .orderBy = {}})));
  return ORVO_TRY(pool.Query(ctx, s.sql, s.params));
}

// Nothing checks for duplicates: appending 5 to {5} stores {5,5}. The old list is read through
// OfTable because the INSERT gives the table no alias.
Status Append(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col, Param one,
              Param element) {
  ORVO_TRY(ExecQuery(ctx, pool,
                     Upsert(Settings.T, {{&Settings.Name, V(name)}, {&col, V(std::move(one))}}, "name",
                            {{&col, sqlhelpers::F("array_append", {OfTable(col), std::move(element)})}})));
  return Ok();
}

// array_remove drops every equal element: taking 5 from {5,7,5} leaves {7}. A key without a row
// matches nothing and still returns Ok.
Status Exclude(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col, Param element) {
  ORVO_TRY(ExecQuery(ctx, pool,
                     Update(Settings.T, {{&col, sqlhelpers::F("array_remove", {C(col), std::move(element)})}},
                            Eq(C(Settings.Name), V(name)))));
  return Ok();
}

Result<bool> CountAbove0(const Context& ctx, Pool& pool, const sqlhelpers::Expr& query) {
  auto s = ORVO_TRY(Render(query));
  auto rows = ORVO_TRY(pool.Query(ctx, s.sql, s.params));
  // A count without GROUP BY yields one row even when nothing matches, so cell (0, 0) exists.
  return ORVO_TRY(rows.Int(0, 0)) > 0;
}

// A missing row or a NULL column satisfies no condition, so the count is 0 and the answer false.
Result<bool> Contains(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col,
                      Param element) {
  return ORVO_TRY(CountAbove0(
      ctx, pool,
      Build({.cols = {sqlhelpers::Count1()},
             .from = &Settings.T,
             .where = And({Eq(C(Settings.Name), V(name)), AnyOf(V(std::move(element)), C(col))}),
             .orderBy = {}})));
}

bool ContainsLogged(const Context& ctx, Pool& pool, const std::string& name, const tables::Column& col,
                    Param element) {
  auto r = Contains(ctx, pool, name, col, std::move(element));
  if (!r) {
    pgsql::debugLog(ctx, commerr::Trace(r.error()));
    return false;
  }
  return *r;
}

}  // namespace column

// Removes the row, and with it the values of all types stored under the name.
Status del(const Context& ctx, Pool& pool, const std::string& name) {
  ORVO_TRY(ExecQuery(ctx, pool, Delete(Settings.T, Eq(C(Settings.Name), V(name)))));
  return Ok();
}

// An emptied list is not NULL and still counts as a value. A new value column has to be added to
// this Or, or keys holding only that type would read as empty.
Result<bool> hasValue(const Context& ctx, Pool& pool, const std::string& name) {
  return ORVO_TRY(column::CountAbove0(
      ctx, pool,
      Build({.cols = {sqlhelpers::Count1()},
             .from = &Settings.T,
             .where = And({Eq(C(Settings.Name), V(name)),
                           Or({IsNotNull(C(Settings.IntValue)), IsNotNull(C(Settings.FloatValue)),
                               IsNotNull(C(Settings.StrValue)), IsNotNull(C(Settings.BoolValue))})}),
             .orderBy = {}})));
}

}  // namespace orvo::plugins::modules::settingsdb::cockroach
