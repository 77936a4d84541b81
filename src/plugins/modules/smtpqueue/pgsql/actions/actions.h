// The named actions of the SQL queue stores (Do), shared with the
// CockroachDB store.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qaxlibs/ctx_funcs/context.h"
#include "qaxlibs/orvotypes/plugin.h"
#include "util/pg/pool.h"

namespace orvo::plugins::modules::smtpqueue::pgsql::actions {

// What an action gets of its store.
struct Store {
  // The connection check; on success the pool that is current after it (a
  // reconnection made by the check is already in effect).
  std::function<Result<std::shared_ptr<util::pg::Pool>>(const Context&)> guard;
  // The current pool without a check (null before the first Open).
  std::function<std::shared_ptr<util::pg::Pool>()> pool;
  // Runs a write unit in a transaction as the store runs its writes
  // (PostgreSQL: tools::RunWrite; CockroachDB: ExecWithRetry). fn may run
  // more than once and must only issue statements on its transaction.
  std::function<Status(const Context&, util::pg::Pool&, const std::function<Status(util::pg::Tx&)>&)> write;
};

// args holds "sdb_plugin_root" (the store's settings root) besides the caller's.
using Action = std::function<Result<std::any>(const Context&, const Store&, const orvotypes::DoArgs& args)>;

// Every action name the stores answer. "get_config" gives the
// structs::ConnParams under "sdb_plugin_root" with Pass empty; the rest
// fail with tools::ErrNotImplemented() for now.
const std::map<std::string, Action>& DoActions();

}  // namespace orvo::plugins::modules::smtpqueue::pgsql::actions
