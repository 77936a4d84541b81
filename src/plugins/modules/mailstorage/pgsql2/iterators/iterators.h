// The result iterators of SEARCH, FETCH and STORE: each runs statements over
// the folder's numbered messages and hands out one value per row. What a
// FETCH or STORE changes (the \Seen marks, the flags) is committed before the
// iterator is handed out, and no iterator holds a transaction or a pooled
// connection between its values: Close commits nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "plugins/modules/mailstorage/pgsql2/search/search.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/imap.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::iterators {

Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx,
                                                                 const std::shared_ptr<ifaces::MBox>& folder,
                                                                 const std::shared_ptr<search::Key>& root, bool uid,
                                                                 ifaces::Dialect& db);
// The same on the domain's pool the caller already has.
Result<std::shared_ptr<orvotypes::ImapSearchIter>> NewSearchIter(const Context& ctx,
                                                                 const std::shared_ptr<ifaces::MBox>& folder,
                                                                 const std::shared_ptr<search::Key>& root, bool uid,
                                                                 std::shared_ptr<util::pg::Pool> pool);

// mode: "" (replace), "+" or "-"; flags: the names as split by the folder.
Result<std::shared_ptr<orvotypes::ImapStoreFlagsIter>> NewStoreFlagsIter(
    const Context& ctx, const std::shared_ptr<ifaces::MBox>& folder, const std::string& set, const std::string& mode,
    bool uid, const std::vector<std::string>& flags, bool silent, std::shared_ptr<util::pg::Pool> pool);

Result<std::shared_ptr<orvotypes::ImapFetchIter>> NewFetchResIter(const Context& ctx,
                                                                  const std::shared_ptr<ifaces::MBox>& folder,
                                                                  const std::string& set, const std::string& items,
                                                                  bool uid, std::shared_ptr<util::pg::Pool> pool);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::iterators
