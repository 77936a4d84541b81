// What the statement files share: the domain's pool, table names and the
// one-row reads.
#pragma once

#include <memory>
#include <string>

#include <fmt/format.h>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "util/pg/pg.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::sql::detail {

using ifaces::Table;
namespace pg = util::pg;

inline Result<std::shared_ptr<pg::Pool>> poolOf(const Context& ctx, ifaces::Dialect& db, const std::string& domain) {
  auto p = db.Get(ctx, domain);
  if (!p) return std::unexpected(commerr::Trace(std::move(p.error())));
  if (!*p) return commerr::Fail("pgsql2: no pool for domain " + domain);
  return *p;
}

// The id of the folder named by parameter $n of a statement.
inline std::string folderId(const std::string& prefix, int n) {
  return fmt::format("(select id from {} where name = ${})", Table(prefix, "folder"), n);
}

// The first column of the only row, or ErrNoRows.
inline Result<int64_t> oneInt(const pg::Rows& rows) {
  if (rows.Count() == 0) return commerr::Fail(pg::ErrNoRows());
  return ORVO_TRY(rows.Int(0, 0));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::detail
