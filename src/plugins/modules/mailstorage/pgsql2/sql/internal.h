// What the statement files share: the domain's pool, table names and the
// one-row reads.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

// Where the \Recent mark of the folder with id f.id lives: the table and
// its column of the folder id (the mark in its column recent_uid).
struct RecentMark {
  std::string table, folderKey;
};
inline RecentMark recentMark(const ifaces::Traits& traits, const std::string& prefix) {
  if (traits.recentRow && prefix != "sh_fol") return {Table(prefix, "folder_recent"), "folder_id"};
  return {Table(prefix, "folder"), "id"};
}

// Copies the messages olds (ascending UIDs of srcPrefix's tables) into the
// folder dstName of dstPrefix's tables, inside tx: their rows by
// insert-select, new UIDs in source UID order, the destination's UIDNEXT
// raised, flags by name (\Deleted left out into the recovery folder).
Status copyMessages(pg::Tx& tx, const std::string& srcPrefix, const std::string& dstPrefix,
                    const std::vector<int64_t>& olds, const std::string& dstName, bool dstRecovery);

// "the folder named by parameter $n already keeps a message of the size and
// bytes of message c" (c: an alias of the message table).
std::string keptIn(const std::string& prefix, int n);

// The first column of the only row, or ErrNoRows.
inline Result<int64_t> oneInt(const pg::Rows& rows) {
  if (rows.Count() == 0) return commerr::Fail(pg::ErrNoRows());
  return ORVO_TRY(rows.Int(0, 0));
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::sql::detail
