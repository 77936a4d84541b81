// IMAP SEARCH criteria as a tree of keys, each a condition over the message
// row m (m.num, m.id, m.date, m.size) of one statement.
#pragma once

#include <memory>
#include <string>

#include "plugins/modules/mailstorage/pgsql2/ifaces/ifaces.h"
#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"
#include "util/pg/pg.h"

namespace orvo::plugins::modules::mailstorage::pgsql2::search {

class Key;  // defined by the search package

// The root key (an "and" of the top-level items) of the criteria text.
Result<std::shared_ptr<Key>> CondChainConstruct(const Context& ctx, const std::string& criteria,
                                                const std::shared_ptr<ifaces::MBox>& mbox);

}  // namespace orvo::plugins::modules::mailstorage::pgsql2::search
