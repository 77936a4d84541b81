// The end of the transaction a FETCH or STORE iterator holds.
#pragma once

#include <optional>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/journal/journal.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::fetch {

// Commits tx when one is held and lets it go. A failed commit is rolled
// back (a rollback failure only goes to the debug journal) and returned.
inline Status CommitHeld(const Context& ctx, std::optional<util::pg::Tx>& tx) {
  if (!tx) return Ok();
  auto st = tx->Commit();
  if (!st) {
    if (auto rb = tx->Rollback(); !rb) journal::Debug(ctx, commerr::Trace(rb.error()));
  }
  tx.reset();
  if (!st) return commerr::Fail(st.error());
  return Ok();
}

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::fetch
