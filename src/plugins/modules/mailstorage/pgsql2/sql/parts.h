// Statement pieces of the groupware stores: bound values, exact times, search and retried writes.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/sql/paging.h"
#include "qaxlibs/orvotypes/groupware.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::parts {

namespace pg = util::pg;
using orvotypes::TimePoint;

// Appends v to args and answers its placeholder.
inline std::string put(pg::Params& args, pg::Param v) {
  args.push_back(std::move(v));
  return fmt::format("${}", args.size());
}

// Times travel as microseconds since the epoch, in and out of a timestamptz
// (exact on both servers, whatever extract(epoch) answers there).
inline int64_t micros(TimePoint t) {
  return std::chrono::floor<std::chrono::microseconds>(t).time_since_epoch().count();
}
inline TimePoint fromMicros(int64_t us) { return TimePoint(std::chrono::microseconds(us)); }
inline std::string timeOf(pg::Params& args, TimePoint t) {
  return "(to_timestamp(0) + " + put(args, micros(t)) + "::bigint * interval '1 microsecond')";
}
inline std::string microsOf(const std::string& col) {
  return fmt::format(
      "(extract(epoch from date_trunc('second', {0}))::bigint * 1000000 + "
      "extract(microseconds from {0})::bigint % 1000000)",
      col);
}

// " and <col> ilike <pattern>" for a non-empty search, its wildcards literal.
inline std::string searchOn(pg::Params& args, const std::string& col, const std::string& search) {
  if (search.empty()) return "";
  return " and " + col + " ilike " + put(args, LikePattern(search)) + " escape '\\'";
}

inline Status execRetried(const Context& ctx, ifaces::Dialect& db, pg::Pool& pool, const std::string& q,
                          const pg::Params& args) {
  ORVO_TRY(ifaces::Retried(db, ctx, [&] { return pool.Exec(ctx, q, args); }));
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::parts
