/*
 * Turns typed set, get, append, exclude and contains calls into single statements on `settings`.
 * Writes go through execInTx, which commits or rolls back and hands the first error to the caller;
 * reads ask the pool directly and treat a key without a row as an empty list or false. An upsert
 * names just its own value column, so one key can hold values of several types side by side until
 * del removes the row. The contains checks and hasValue share countAbove0, and the contains checks
 * turn a failure into false.
 */
#include "plugins/modules/settingsdb/pgsql/values.h"

#include "qaxlibs/ctx_funcs/ctx_funcs.h"
#include "qaxlibs/journal/journal.h"

namespace orvo::plugins::modules::settingsdb::pgsql {

using util::pg::Param;

void debugLog(const Context& ctx, const Error& err) {
  // Without values in the context the error is dropped here, so callers can pass it on without a
  // test of their own.
  if (ctx_funcs::FindCtxValues(ctx)) journal::Debug(ctx, err);
}

Status execInTx(const Context& ctx, Pool& pool, std::string_view sql, const util::pg::Params& params) {
  auto tx = ORVO_TRY(pool.Begin(ctx));
  auto r = tx.Exec(sql, params);
  // The result is tested by hand rather than with ORVO_TRY, because the rollback has to run before
  // the function returns.
  if (!r) {
    // A failed rollback is only logged: the caller gets the Exec error, which is the cause.
    if (auto rb = tx.Rollback(); !rb) debugLog(ctx, commerr::Trace(rb.error()));
    return commerr::Fail(r.error());
  }
  ORVO_TRY(tx.Commit());
  return Ok();
}

// Replaces the whole list of strings and leaves the other columns alone: a key with int_value {5}
// that is set to {"a"} then has both int_value {5} and str_value {"a"}. The second parameter is
// used by the insert and the update branch alike, so it is bound once.
Status setStringValues(const Context& ctx, Pool& pool, const std::string& name, const std::vector<std::string>& v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, str_value) values($1, $2) on conflict (name) do\n"
                    "update set str_value = $2;",
                    {Param(name), Param(v)}));
  return Ok();
}

Status setIntValues(const Context& ctx, Pool& pool, const std::string& name, const std::vector<int64_t>& v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, int_value) values($1, $2) on conflict (name) do\n"
                    "update set int_value = $2;",
                    {Param(name), Param(v)}));
  return Ok();
}

Status setFloatValues(const Context& ctx, Pool& pool, const std::string& name, const std::vector<double>& v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, float_value) values($1, $2) on conflict (name) do\n"
                    "update set float_value = $2;",
                    {Param(name), Param(v)}));
  return Ok();
}

// The boolean is a plain value rather than an array, which is why it has no append or exclude
// counterpart.
Status setBoolValue(const Context& ctx, Pool& pool, const std::string& name, bool v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, bool_value) values($1, $2) on conflict (name) do\n"
                    "update set bool_value = $2;",
                    {Param(name), Param(v)}));
  return Ok();
}

Result<std::vector<std::string>> getStringValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select str_value from settings where name = $1", {Param(name)}));
  // A missing key is no error for the list getters; the test also keeps cell (0, 0) from being
  // read when there is no row.
  if (rows.Count() == 0) return std::vector<std::string>{};
  return ORVO_TRY(rows.TextArray(0, 0));
}

Result<std::vector<int64_t>> getIntValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select int_value from settings where name = $1", {Param(name)}));
  if (rows.Count() == 0) return std::vector<int64_t>{};
  return ORVO_TRY(rows.IntArray(0, 0));
}

Result<std::vector<double>> getFloatValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select float_value from settings where name = $1", {Param(name)}));
  if (rows.Count() == 0) return std::vector<double>{};
  return ORVO_TRY(rows.FloatArray(0, 0));
}

Result<bool> getBoolValues(const Context& ctx, Pool& pool, const std::string& name) {
  auto rows = ORVO_TRY(pool.Query(ctx, "select bool_value from settings where name = $1", {Param(name)}));
  // No row, or a row whose boolean was never written (it holds only lists).
  if (rows.Count() == 0 || rows.Null(0, 0)) return false;
  return ORVO_TRY(rows.Bool(0, 0));
}

// A new key starts as a one-element array; an existing one grows at the end, and duplicates stay:
// {a} plus a gives {a,a}. array_append takes a null array as empty, so a row that so far held
// another type works too. The prefix `settings.` is needed, since a bare column name would be
// ambiguous with the `excluded` row.
Status appendStringValue(const Context& ctx, Pool& pool, const std::string& name, const std::string& v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, str_value) values($1, array[$2]) on conflict (name) do\n"
                    "update set str_value = array_append(settings.str_value, $2);",
                    {Param(name), Param(v)}));
  return Ok();
}

Status appendIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, int_value) values($1, array[$2]) on conflict (name) do\n"
                    "update set int_value = array_append(settings.int_value, $2);",
                    {Param(name), Param(v)}));
  return Ok();
}

Status appendFloatValue(const Context& ctx, Pool& pool, const std::string& name, double v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "insert into settings(name, float_value) values($1, array[$2]) on conflict (name) do\n"
                    "update set float_value = array_append(settings.float_value, $2);",
                    {Param(name), Param(v)}));
  return Ok();
}

// array_remove takes out each equal element: {a,b,a} without a is {b}. A missing key updates no
// row and still succeeds. Removing the last element leaves an empty array, not null, so hasValue
// goes on counting the key as present.
Status excludeStringValue(const Context& ctx, Pool& pool, const std::string& name, const std::string& v) {
  ORVO_TRY(execInTx(ctx, pool, "update settings set str_value = array_remove(settings.str_value, $2) where name = $1;",
                    {Param(name), Param(v)}));
  return Ok();
}

Status excludeIntValue(const Context& ctx, Pool& pool, const std::string& name, int64_t v) {
  ORVO_TRY(execInTx(ctx, pool, "update settings set int_value = array_remove(settings.int_value, $2) where name = $1;",
                    {Param(name), Param(v)}));
  return Ok();
}

// Elements are matched by equality with no tolerance, so a number that differs in its last digit
// stays in the list.
Status excludeFloatValue(const Context& ctx, Pool& pool, const std::string& name, double v) {
  ORVO_TRY(execInTx(ctx, pool,
                    "update settings set float_value = array_remove(settings.float_value, $2) where name = $1;",
                    {Param(name), Param(v)}));
  return Ok();
}

namespace {
Result<bool> countAbove0(const Context& ctx, Pool& pool, std::string_view sql, const util::pg::Params& params) {
  auto rows = ORVO_TRY(pool.Query(ctx, sql, params));
  // count(*) without grouping yields exactly one row, so the cell is read without checking
  // rows.Count().
  return ORVO_TRY(rows.Int(0, 0)) > 0;
}
}  // namespace

bool stringListContains(const Context& ctx, Pool& pool, const std::string& name, const std::string& v) {
  // For a null str_value the comparison with any() is null and the row is filtered out, so a key
  // that holds only other types counts as 0.
  auto r = countAbove0(ctx, pool, "select count(*) from settings where name = $1 and $2 = any(str_value);",
                       {Param(name), Param(v)});
  if (!r) {
    debugLog(ctx, commerr::Trace(r.error()));
    // The caller cannot tell a failed query from an absent value; only the debug line shows the
    // difference.
    return false;
  }
  return *r;
}

bool intListContains(const Context& ctx, Pool& pool, const std::string& name, int64_t v) {
  auto r = countAbove0(ctx, pool, "select count(*) from settings where name = $1 and $2 = any(int_value);",
                       {Param(name), Param(v)});
  if (!r) {
    debugLog(ctx, commerr::Trace(r.error()));
    return false;
  }
  return *r;
}

bool floatListContains(const Context& ctx, Pool& pool, const std::string& name, double v) {
  auto r = countAbove0(ctx, pool, "select count(*) from settings where name = $1 and $2 = any(float_value);",
                       {Param(name), Param(v)});
  // The order matters: *r may be read only once r is known to hold a result.
  return r && *r;
}

// Removes the values of all types at once, as they share the row; a missing key is a success.
Status del(const Context& ctx, Pool& pool, const std::string& name) {
  ORVO_TRY(execInTx(ctx, pool, "delete from settings where name = $1", {Param(name)}));
  return Ok();
}

Result<bool> hasValue(const Context& ctx, Pool& pool, const std::string& name) {
  // Having a row is not enough: one whose four value columns are all null counts as no value.
  return ORVO_TRY(countAbove0(ctx, pool,
                              "select count(*) from settings where name = $1 and (int_value is not null or "
                              "float_value is not null or str_value is not null or bool_value is not null)",
                              {Param(name)}));
}

}  // namespace orvo::plugins::modules::settingsdb::pgsql
